// One session variable: a name and any VARIANT value.
#pragma once

#include <mutex>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

// A session can be bound to several connections served by threads of their
// own, so its variables count atomically and guard their fields.
class CWebSession : public ryn::ObjectRoot<ryn::AtomicCount>,
                    public ryn::DispatchImpl<CWebSession, IWebSession>,
                    public ryn::SupportErrorInfoImpl<&IID_IWebSession> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebSession, &IID_IWebSession>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  CWebSession();
  ~CWebSession();

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Name(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Value(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE putref_Value(VARIANT newVal) override;

  // Whether the folded name equals folded.
  bool NameEquals(const std::u16string& folded);

  std::mutex FieldsLock;  // guards Name and Value; never held while host code runs
  CBstrString Name;
  VARIANT Value;  // VT_ERROR (DISP_E_PARAMNOTFOUND) until set
};
