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

long CISAPIExtensions::Find(const VARIANT& index, std::unique_lock<std::mutex>& lock) {
  const OLECHAR* name;
  size_t nameLength;
  SHORT n = -1;
  const bool byName = IndexName(index, &name, &nameLength);
  const bool byPosition = !byName && IndexPosition(index, &n);
  const std::u16string folded = byName ? FoldName(name, nameLength) : std::u16string();
  lock.lock();
  if (byName) return FindByFoldedName(Items, folded);
  if (!byPosition || n < 0 || static_cast<size_t>(n) >= Items.size()) return -1;
  return n;
}

CISAPIExtension* CISAPIExtensions::AcquireFirst(const std::function<bool(size_t, CISAPIExtension*)>& match) {
  std::lock_guard<std::mutex> lock(ItemsLock);
  for (size_t i = 0; i < Items.size(); ++i) {
    if (match(i, Items[i])) {
      Items[i]->AddRefObject();
      return Items[i];
    }
  }
  return nullptr;
}

HRESULT CISAPIExtensions::get_Item(VARIANT Index, IISAPIExtension** pVal) {
  if (pVal) *pVal = nullptr;
  return ComGuard([&] {
    std::unique_lock<std::mutex> lock(ItemsLock, std::defer_lock);
    const long position = Find(Index, lock);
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
  std::lock_guard<std::mutex> lock(ItemsLock);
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
    // Room first: once the version entry points ran, the append should not
    // fail (only another Add taking the room meanwhile, and no memory left
    // then, releases the new entry after all). They run outside the lock, as
    // every call into a library does.
    {
      std::lock_guard<std::mutex> lock(ItemsLock);
      if (Items.size() == Items.capacity()) Items.reserve(Items.size() * 2 + 1);
    }
    entry->CallVersionEntryPoints();
    {
      std::lock_guard<std::mutex> lock(ItemsLock);
      Items.push_back(entry.Get());
    }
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
    std::unique_lock<std::mutex> lock(ItemsLock, std::defer_lock);
    long position;
    if (IsObjectIndex(Index)) {
      lock.lock();
      position = FindByIdentity<IISAPIExtension>(Items, IndexObject(Index));
    } else {
      position = Find(Index, lock);
    }
    if (position < 0) return E_INVALIDARG;
    // Out of the list before the release, which may unload the library.
    CISAPIExtension* entry = Items[static_cast<size_t>(position)];
    Items.erase(Items.begin() + position);
    lock.unlock();
    entry->ReleaseObject();
    return S_OK;
  });
}

HRESULT CISAPIExtensions::RemoveAll() {
  std::vector<CISAPIExtension*> items;
  {
    std::lock_guard<std::mutex> lock(ItemsLock);
    items.swap(Items);
  }
  for (CISAPIExtension* entry : items) entry->ReleaseObject();
  return S_OK;
}

HRESULT CISAPIExtensions::get__NewEnum(IUnknown** pVal) {
  // The snapshot takes its references under the lock.
  std::lock_guard<std::mutex> lock(ItemsLock);
  return NewObjectEnum<IISAPIExtension>(Items, pVal);
}
