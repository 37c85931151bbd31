// CWebUsers: the server's list of connected clients, read-only for the host.
//
// Every change of Items and every read by the members below happens under the
// server's UsersLock. The accept path appends, a closing user removes itself,
// Stop empties the list; each entry holds the reference the accept path took.
#pragma once

#include <vector>

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CrynWebServerCom;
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

  // The list operations of the server and the users; each takes UsersLock.
  void Append(CWebUser* user);            // adopts the caller's reference
  bool Remove(CWebUser* user);            // the reference passes to the caller
  CWebUser* TakeFirst();                  // nullptr when empty; reference to the caller
  size_t Size();

  // Back pointer, no reference; cleared by the server before it lets go.
  CrynWebServerCom* Server = nullptr;

 private:
  void Lock();
  void Unlock();

  std::vector<CWebUser*> Items;
};
