// One name/value pair of a headers collection.
#pragma once

#include <string>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

// A host or script engine may release a header on a thread of its own: the
// count is atomic.
class CWebHeader : public ryn::ObjectRoot<ryn::AtomicCount>,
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
  // Whether the folded name equals folded.
  bool NameEquals(const std::u16string& folded) const;

  CBstrString Name;
  CBstrString Value;  // may hold NUL characters
};
