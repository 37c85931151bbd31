// One ISAPI extension or filter library loaded into the server: its path,
// the host's name for it, what kind it is and its entry points. The library
// stays loaded until the object's last reference goes.
#pragma once

#include <string>

#include "common/BstrString.h"
#include "gateway/isapi.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CISAPIExtension
    // The count is atomic: a gateway run may hold the extension on a
    // connection thread while the host works with the collection.
    : public ryn::ObjectRoot<ryn::AtomicCount>,
      public ryn::DispatchImpl<CISAPIExtension, IISAPIExtension>,
      public ryn::SupportErrorInfoImpl<&IID_IISAPIExtension> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IISAPIExtension, &IID_IISAPIExtension>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  // Calls TerminateExtension when the library exports it, then unloads it.
  ~CISAPIExtension();

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Name(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_IsFilter(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_IsFilter(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_IsExtension(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_IsExtension(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_Active(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Active(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_Priority(ISAPIFilterPriorityEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Priority(ISAPIFilterPriorityEnum newVal) override;

  // Whether the folded Name equals folded.
  bool NameEquals(const std::u16string& folded) const;

  // Loads the library at Path (ANSI code page) and looks up its entry
  // points; sets IsExtension and IsFilter. False when it does not load.
  bool Load();
  // GetExtensionVersion for an extension, then GetFilterVersion for a
  // filter, each with a zero-filled structure; their results are not used.
  void CallVersionEntryPoints();

  CBstrString Name;
  CBstrString Path;
  LONG IsFilter = 0;
  LONG IsExtension = 0;
  LONG Active = 1;
  ISAPIFilterPriorityEnum Priority = MediumPriority;
  PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
  PFN_GETFILTERVERSION GetFilterVersion = nullptr;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
  PFN_HTTPFILTERPROC HttpFilterProc = nullptr;
  PFN_TERMINATEEXTENSION TerminateExtension = nullptr;
  HMODULE Module = nullptr;
};
