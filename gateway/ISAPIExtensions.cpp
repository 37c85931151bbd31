#include "gateway/ISAPIExtensions.h"

#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "frame/ClassTable.h"
#include "objects/CollectionIndex.h"
#include "objects/NameFolding.h"
#include "objects/ObjectEnum.h"

RYN_OBJECT_ENTRY(kRowISAPIExtensions, CISAPIExtensions);

namespace {

// Add's errors name the collection as their source and carry the entry's
// class identifier as their GUID.
HRESULT ReportAddError(LONG n) {
  const HRESULT hr = ryn::ReportError(CLSID_ISAPIExtensions, n);
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return hr;
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&create)))) {
    create->SetGUID(CLSID_ISAPIExtension);
    create->Release();
  }
  SetErrorInfo(0, info);
  info->Release();
  return hr;
}

}  // namespace

CISAPIExtensions::~CISAPIExtensions() { RemoveAll(); }

long CISAPIExtensions::Find(const VARIANT& index) const {
  const OLECHAR* name;
  size_t nameLength;
  if (IndexName(index, &name, &nameLength)) return FindByFoldedName(Items, FoldName(name, nameLength));
  SHORT n;
  if (!IndexPosition(index, &n) || n < 0 || static_cast<size_t>(n) >= Items.size()) return -1;
  return n;
}

HRESULT CISAPIExtensions::get_Item(VARIANT Index, IISAPIExtension** pVal) {
  if (pVal) *pVal = nullptr;
  return ComGuard([&] {
    const long position = Find(Index);
    if (position < 0) return E_INVALIDARG;
    if (pVal) {
      CISAPIExtension* entry = Items[static_cast<size_t>(position)];
      entry->AddRefObject();
      *pVal = entry;
    }
    return S_OK;
  });
}

HRESULT CISAPIExtensions::get_Count(short* pVal) {
  if (pVal) *pVal = static_cast<short>(Items.size());
  return S_OK;
}

HRESULT CISAPIExtensions::Add(BSTR FullPath, VARIANT Name, IISAPIExtension** hdr) {
  if (hdr) *hdr = nullptr;
  return ComGuard([&] {
    ryn::ComPtr<CISAPIExtension> entry;
    if (FAILED(ryn::CreateObject(&entry))) return E_OUTOFMEMORY;
    entry->Path = static_cast<const OLECHAR*>(FullPath);
    const OLECHAR* name;
    size_t nameLength;
    if (IndexName(Name, &name, &nameLength)) entry->Name = CBstrString(name, static_cast<UINT>(nameLength));
    // A failure first releases the new entry (its destructor unloads what
    // loaded), then reports.
    LONG error = 0;
    if (!entry->Load())
      error = 30010;
    else if (!entry->IsExtension && !entry->IsFilter)
      error = 30011;
    if (error) {
      entry = nullptr;
      return ReportAddError(error);
    }
    // Room first: once the version entry points ran, the append must not fail.
    if (Items.size() == Items.capacity()) Items.reserve(Items.size() * 2 + 1);
    entry->CallVersionEntryPoints();
    Items.push_back(entry.Get());
    CISAPIExtension* added = entry.Detach();  // the collection's reference
    if (hdr) {
      added->AddRefObject();
      *hdr = added;
    }
    return S_OK;
  });
}

HRESULT CISAPIExtensions::Remove(VARIANT Index) {
  return ComGuard([&] {
    // An object only by its identity (its default value is the Name).
    const long position =
        IsObjectIndex(Index) ? FindByIdentity<IISAPIExtension>(Items, IndexObject(Index)) : Find(Index);
    if (position < 0) return E_INVALIDARG;
    // Out of the list before the release, which may unload the library.
    CISAPIExtension* entry = Items[static_cast<size_t>(position)];
    Items.erase(Items.begin() + position);
    entry->ReleaseObject();
    return S_OK;
  });
}

HRESULT CISAPIExtensions::RemoveAll() {
  std::vector<CISAPIExtension*> items;
  items.swap(Items);
  for (CISAPIExtension* entry : items) entry->ReleaseObject();
  return S_OK;
}

HRESULT CISAPIExtensions::get__NewEnum(IUnknown** pVal) { return NewObjectEnum<IISAPIExtension>(Items, pVal); }
