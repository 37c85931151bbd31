// One name/value pair of a headers collection.
#pragma once

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CWebHeader : public ryn::ObjectRoot<>,
                   public ryn::DispatchImpl<CWebHeader, IWebHeader>,
                   public ryn::SupportErrorInfoImpl<&IID_IWebHeader> {
 public:
  using Interfaces =
      ryn::InterfaceList<ryn::Dual<IWebHeader, &IID_IWebHeader>, ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Name(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Value(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Value(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE ToString(BSTR* str) override;

  // The joined text "name: value", cut at a NUL inside it.
  CBstrString Text() const;

  CBstrString Name;
  CBstrString Value;  // may hold NUL characters
};
