#include "server/WebUsers.h"

#include <algorithm>

#include "engine/WebUser.h"
#include "frame/ClassTable.h"
#include "server/rynWebServerCom.h"

RYN_OBJECT_ENTRY(kRowWebUsers, CWebUsers);

CWebUsers::~CWebUsers() {
  // The server empties the list whenever it stops, so a collection that
  // outlives its server normally has nothing left here.
  while (CWebUser* user = TakeFirst()) {
    user->Server = nullptr;
    user->ReleaseObject();
  }
}

void CWebUsers::Lock() {
  if (Server) EnterCriticalSection(&Server->UsersLock);
}

void CWebUsers::Unlock() {
  if (Server) LeaveCriticalSection(&Server->UsersLock);
}

HRESULT CWebUsers::get_Count(SHORT* pVal) {
  if (!pVal) return S_OK;
  Lock();
  *pVal = static_cast<SHORT>(Items.size());
  Unlock();
  return S_OK;
}

HRESULT CWebUsers::get_Item(SHORT Index, IWebUser** pVal) {
  if (Index < 0) return E_INVALIDARG;
  Lock();
  if (static_cast<size_t>(Index) >= Items.size()) {
    Unlock();
    return E_INVALIDARG;
  }
  if (pVal) {
    CWebUser* user = Items[static_cast<size_t>(Index)];
    user->AddRefObject();  // taken before the lock is released
    *pVal = user;
  }
  Unlock();
  return S_OK;
}

HRESULT CWebUsers::get__NewEnum(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  std::vector<VARIANT> items;
  Lock();
  try {
    items.reserve(Items.size());
  } catch (...) {
    Unlock();
    return E_OUTOFMEMORY;
  }
  for (CWebUser* user : Items) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<IWebUser*>(user);
    user->AddRefObject();
    items.push_back(v);
  }
  Unlock();
  IEnumVARIANT* enumerator = nullptr;
  HRESULT hr = ryn::CreateVariantEnumerator(std::move(items), &enumerator);
  if (FAILED(hr)) return hr;
  *pVal = enumerator;
  return S_OK;
}

void CWebUsers::Append(CWebUser* user) {
  Lock();
  try {
    Items.push_back(user);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

bool CWebUsers::Remove(CWebUser* user) {
  Lock();
  auto it = std::find(Items.begin(), Items.end(), user);
  bool found = it != Items.end();
  if (found) Items.erase(it);
  Unlock();
  return found;
}

CWebUser* CWebUsers::TakeFirst() {
  Lock();
  CWebUser* user = nullptr;
  if (!Items.empty()) {
    user = Items.front();
    Items.erase(Items.begin());
  }
  Unlock();
  return user;
}

size_t CWebUsers::Size() {
  Lock();
  size_t n = Items.size();
  Unlock();
  return n;
}
