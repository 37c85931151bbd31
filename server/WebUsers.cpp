#include "server/WebUsers.h"

#include <algorithm>

#include "engine/WebUser.h"
#include "frame/ClassTable.h"
#include "objects/ObjectEnum.h"

RYN_OBJECT_ENTRY(kRowWebUsers, CWebUsers);

CWebUsers::~CWebUsers() {
  // The server empties the list whenever it stops, so a collection that
  // outlives its server normally has nothing left here.
  while (CWebUser* user = TakeFirst()) {
    user->Server = nullptr;
    user->ReleaseObject();
  }
}

HRESULT CWebUsers::get_Count(SHORT* pVal) {
  if (!pVal) return S_OK;
  std::lock_guard<std::mutex> lock(ItemsLock);
  *pVal = static_cast<SHORT>(Items.size());
  return S_OK;
}

HRESULT CWebUsers::get_Item(SHORT Index, IWebUser** pVal) {
  if (Index < 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(ItemsLock);
  if (static_cast<size_t>(Index) >= Items.size()) return E_INVALIDARG;
  if (pVal) {
    CWebUser* user = Items[static_cast<size_t>(Index)];
    user->AddRefObject();  // taken before the lock is released
    *pVal = user;
  }
  return S_OK;
}

HRESULT CWebUsers::get__NewEnum(IUnknown** pVal) {
  // Under the lock every listed user keeps the list's reference, so a failed
  // snapshot's releases never destroy one here.
  std::lock_guard<std::mutex> lock(ItemsLock);
  return NewObjectEnum<IWebUser>(Items, pVal);
}

void CWebUsers::Append(CWebUser* user) {
  std::lock_guard<std::mutex> lock(ItemsLock);
  Items.push_back(user);
}

bool CWebUsers::Remove(CWebUser* user) {
  std::lock_guard<std::mutex> lock(ItemsLock);
  auto it = std::find(Items.begin(), Items.end(), user);
  if (it == Items.end()) return false;
  Items.erase(it);
  return true;
}

CWebUser* CWebUsers::TakeFirst() {
  std::lock_guard<std::mutex> lock(ItemsLock);
  if (Items.empty()) return nullptr;
  CWebUser* user = Items.front();
  Items.erase(Items.begin());
  return user;
}

size_t CWebUsers::Size() {
  std::lock_guard<std::mutex> lock(ItemsLock);
  return Items.size();
}
