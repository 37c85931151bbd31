// CWebUsers: the server's list of connected clients, read-only for the host.
//
// The collection owns the lock of its list, ItemsLock: every change of Items
// and every read by the members below happens under it, and nothing else is
// done under it (no host code, no release that may destroy a user). The
// server reaches the list only through these members and holds a reference
// to the collection for its whole life, so the lock lives as long as anyone
// can take it, also when the host keeps the collection after the server went.
// The accept path appends, a closing user removes itself, Stop empties the
// list; each entry holds the reference the accept path took.
#pragma once

#include <mutex>
#include <vector>

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CWebUser;

class CWebUsers : public ryn::ObjectRoot<ryn::AtomicCount>,
                  public ryn::DispatchImpl<CWebUsers, IWebUsersNotImpl>,
                  public ryn::SupportErrorInfoImpl<&IID_IWebUsers> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebUsers, &IID_IWebUsers>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  CWebUsers() = default;
  ~CWebUsers();

  // IWebUsers
  HRESULT STDMETHODCALLTYPE get_Count(SHORT* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Item(SHORT Index, IWebUser** pVal) override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** pVal) override;

  // The list operations of the server and the users; each takes ItemsLock.
  void Append(CWebUser* user);            // adopts the caller's reference
  bool Remove(CWebUser* user);            // the reference passes to the caller
  CWebUser* TakeFirst();                  // nullptr when empty; reference to the caller
  size_t Size();

 private:
  std::mutex ItemsLock;
  std::vector<CWebUser*> Items;
};
