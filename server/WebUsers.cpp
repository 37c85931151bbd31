#include "server/WebUsers.h"

#include <algorithm>

#include "engine/WebUser.h"
#include "frame/ClassTable.h"
#include "objects/ObjectEnum.h"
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
  // Under the lock every listed user keeps the list's reference, so a failed
  // snapshot's releases never destroy one here.
  Lock();
  const HRESULT hr = NewObjectEnum<IWebUser>(Items, pVal);
  Unlock();
  return hr;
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
