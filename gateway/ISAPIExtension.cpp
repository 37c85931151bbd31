#include "gateway/ISAPIExtension.h"

#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/NameFolding.h"

RYN_OBJECT_ENTRY(kRowISAPIExtension, CISAPIExtension);

namespace {

template <class F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

HRESULT GetFlag(LONG flag, VARIANT_BOOL* out) {
  if (out) *out = AsVariantBool(flag);
  return S_OK;
}

// The kind of a library is found by loading it; the host can only take it
// back.
HRESULT ClearFlag(LONG& flag, VARIANT_BOOL value) {
  if (value != VARIANT_FALSE) return E_INVALIDARG;
  flag = 0;
  return S_OK;
}

}  // namespace

bool CISAPIExtension::NameEquals(const std::u16string& folded) const {
  return FoldedNameEquals(Name.Bstr ? Name.Bstr : u"", Name.Length(), folded);
}

CISAPIExtension::~CISAPIExtension() {
  // Whether or not the library counted as an extension: one that exports
  // TerminateExtension expects it before it goes.
  if (TerminateExtension) TerminateExtension(0);
  if (Module) ::FreeLibrary(Module);
}

bool CISAPIExtension::Load() {
  Module = ::LoadLibraryA(Path.ToAnsi());
  if (!Module) return false;
  GetExtensionVersion = Export<PFN_GETEXTENSIONVERSION>(Module, "GetExtensionVersion");
  HttpExtensionProc = Export<PFN_HTTPEXTENSIONPROC>(Module, "HttpExtensionProc");
  TerminateExtension = Export<PFN_TERMINATEEXTENSION>(Module, "TerminateExtension");
  GetFilterVersion = Export<PFN_GETFILTERVERSION>(Module, "GetFilterVersion");
  HttpFilterProc = Export<PFN_HTTPFILTERPROC>(Module, "HttpFilterProc");
  IsExtension = GetExtensionVersion && HttpExtensionProc;
  IsFilter = GetFilterVersion && HttpFilterProc;
  return true;
}

void CISAPIExtension::CallVersionEntryPoints() {
  if (IsExtension) {
    HSE_VERSION_INFO version = {};
    GetExtensionVersion(&version);
  }
  if (IsFilter) {
    HTTP_FILTER_VERSION version = {};
    GetFilterVersion(&version);
  }
}

HRESULT CISAPIExtension::get_Name(BSTR* pVal) { return GetTextProperty(Name, pVal); }
HRESULT CISAPIExtension::put_Name(BSTR newVal) { return PutTextProperty(Name, newVal); }
HRESULT CISAPIExtension::get_Path(BSTR* pVal) { return GetTextProperty(Path, pVal); }

HRESULT CISAPIExtension::get_IsFilter(VARIANT_BOOL* pVal) { return GetFlag(IsFilter, pVal); }
HRESULT CISAPIExtension::put_IsFilter(VARIANT_BOOL newVal) { return ClearFlag(IsFilter, newVal); }
HRESULT CISAPIExtension::get_IsExtension(VARIANT_BOOL* pVal) { return GetFlag(IsExtension, pVal); }
HRESULT CISAPIExtension::put_IsExtension(VARIANT_BOOL newVal) { return ClearFlag(IsExtension, newVal); }
HRESULT CISAPIExtension::get_Active(VARIANT_BOOL* pVal) { return GetFlag(Active, pVal); }

HRESULT CISAPIExtension::put_Active(VARIANT_BOOL newVal) { return PutBoolProperty(Active, newVal); }

HRESULT CISAPIExtension::get_Priority(ISAPIFilterPriorityEnum* pVal) { return GetValueProperty(Priority, pVal); }

HRESULT CISAPIExtension::put_Priority(ISAPIFilterPriorityEnum newVal) { return PutValueProperty(Priority, newVal); }
