#include "objects/WebSessions.h"

#include <cstring>

#include "frame/ClassTable.h"
#include "objects/CollectionIndex.h"
#include "common/ComGuard.h"
#include "objects/NameFolding.h"
#include "objects/ObjectEnum.h"

RYN_OBJECT_ENTRY(kRowWebSessions, CWebSessions);

CWebSessions::~CWebSessions() { RemoveAll(); }

HRESULT CWebSessions::Find(const VARIANT& index, IWebSession** out) {
  if (out) *out = nullptr;
  const OLECHAR* name;
  size_t nameLength;
  CWebSession* found = nullptr;
  if (IndexName(index, &name, &nameLength)) {
    const std::u16string folded = FoldName(name, nameLength);
    std::lock_guard<std::mutex> lock(ItemsLock);
    const long position = FindByFoldedName(Items, folded);
    if (position >= 0) {
      found = Items[static_cast<size_t>(position)];
      found->AddRefObject();
    }
  } else {
    // The conversion may call into an object's default value: outside the lock.
    SHORT n;
    if (!IndexPosition(index, &n) || n < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(ItemsLock);
    if (static_cast<size_t>(n) < Items.size()) {
      found = Items[static_cast<size_t>(n)];
      found->AddRefObject();
    }
  }
  if (!found) return E_INVALIDARG;
  if (out)
    *out = found;
  else
    found->ReleaseObject();
  return S_OK;
}

HRESULT CWebSessions::get_Item(VARIANT Index, IWebSession** pVal) {
  return ComGuard([&] { return Find(Index, pVal); });
}

HRESULT CWebSessions::get_Count(short* pVal) {
  if (!pVal) return S_OK;
  std::lock_guard<std::mutex> lock(ItemsLock);
  *pVal = static_cast<short>(Items.size());
  return S_OK;
}

HRESULT CWebSessions::Exists(VARIANT Index, VARIANT_BOOL* success) {
  if (!success) return S_OK;
  return ComGuard([&] {
    *success = SUCCEEDED(Find(Index, nullptr)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

void CWebSessions::AppendItem(CWebSession* item) {
  item->AddRefObject();
  std::lock_guard<std::mutex> lock(ItemsLock);
  try {
    Items.push_back(item);
  } catch (...) {
    item->ReleaseObject();  // our own object: no host code runs
    throw;
  }
}

HRESULT CWebSessions::Add(BSTR Name, VARIANT Value, IWebSession** hdr) {
  if (hdr) *hdr = nullptr;
  return ComGuard([&] {
    ryn::ComPtr<CWebSession> item;
    const HRESULT hr = ryn::CreateObject(&item);
    if (FAILED(hr)) return hr;
    item->put_Value(Value);
    item->put_Name(Name);
    AppendItem(item.Get());
    if (hdr) *hdr = item.Detach();
    return S_OK;
  });
}

HRESULT CWebSessions::Remove(VARIANT Index) {
  // Takes the entry that is `object` out of Items, with the list's reference.
  auto take = [this](const IDispatch* object) -> CWebSession* {
    std::lock_guard<std::mutex> lock(ItemsLock);
    const long position = FindByIdentity<IWebSession>(Items, object);
    if (position < 0) return nullptr;
    CWebSession* item = Items[static_cast<size_t>(position)];
    Items.erase(Items.begin() + position);
    return item;
  };
  CWebSession* removed = nullptr;
  if (IsObjectIndex(Index)) {
    // An object only by its identity.
    removed = take(IndexObject(Index));
  } else {
    const HRESULT hr = ComGuard([&] {
      IWebSession* found = nullptr;
      if (FAILED(Find(Index, &found))) return E_INVALIDARG;
      removed = take(found);
      found->Release();  // the collection's reference still holds it, or removed does
      return S_OK;
    });
    if (FAILED(hr)) return hr;
  }
  if (!removed) return E_INVALIDARG;
  removed->ReleaseObject();  // may release the value's object: outside the lock
  return S_OK;
}

HRESULT CWebSessions::RemoveAll() {
  std::vector<CWebSession*> items;
  {
    std::lock_guard<std::mutex> lock(ItemsLock);
    items.swap(Items);
  }
  for (CWebSession* item : items) item->ReleaseObject();
  return S_OK;
}

HRESULT CWebSessions::get__NewEnum(IUnknown** pVal) {
  // Under the lock only references are taken: the collection's own keep
  // every entry alive, so no release there can destroy one.
  std::lock_guard<std::mutex> lock(ItemsLock);
  return NewObjectEnum<IWebSession>(Items, pVal);
}

void CWebSessions::GetIdBytes(char out[kIdBytes + 1]) {
  std::lock_guard<std::mutex> lock(ItemsLock);
  std::memcpy(out, ID, sizeof ID);
}

void CWebSessions::SetIdBytes(const char* id) {
  char bytes[kIdBytes + 1] = {};
  if (id) std::strncpy(bytes, id, kIdBytes);
  std::lock_guard<std::mutex> lock(ItemsLock);
  std::memcpy(ID, bytes, sizeof ID);
}

bool CWebSessions::IdEquals(const char* id) {
  std::lock_guard<std::mutex> lock(ItemsLock);
  return std::strcmp(ID, id ? id : "") == 0;
}

HRESULT CWebSessions::get_ID(BSTR* pVal) {
  if (!pVal) return S_OK;
  char bytes[kIdBytes + 1];
  GetIdBytes(bytes);
  return ComGuard([&] {
    CBstrString id;
    id.SetMultiByte(1, bytes);
    *pVal = id.Detach();
    return S_OK;
  });
}

HRESULT CWebSessions::put_ID(BSTR newVal) {
  return ComGuard([&] {
    // Cut at byte 80, even inside a character.
    const std::string utf8 = EncodeText(CP_UTF8, newVal, SysStringLen(newVal));
    SetIdBytes(utf8.c_str());
    return S_OK;
  });
}
