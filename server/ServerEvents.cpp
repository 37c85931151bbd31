// Event delivery of the server object. The accept-time event UserConnected
// is fired here; the other events and their marshalling to the server's
// thread with SafeThreads build on the same receiver choice.
#include "engine/WebUser.h"
#include "server/rynWebServerCom.h"
#include "transport/SimpleSSLSocket.h"

namespace {

// The receiver of an event: the Notification object when the host set one,
// else the connection point's sinks.
ryn::ComPtr<IrynWebNotify> TakeNotification(CrynWebServerCom* server) {
  IrynWebNotify* notify = nullptr;
  server->get_Notification(&notify);
  return ryn::ComPtr<IrynWebNotify>::Attach(notify);
}

}  // namespace

int CrynWebServerCom::NotifyUserConnected(CWebUser* user, WebActions* action) {
  AddRefObject();
  // Network notifications that reach the listener while the host handles
  // the event (a handler may pump messages) wait until it is done.
  if (ListeningSocket) ListeningSocket->HoldNotifications = TRUE;

  if (ryn::ComPtr<IrynWebNotify> notify = TakeNotification(this)) {
    notify->UserConnected(this, user, action);
  } else if (ryn::ConnectionPoint* point = FindPoint(DIID__IrynWebServerComEvents)) {
    // Every sink sees the Action the previous one left; the last one answers.
    for (ryn::ComPtr<IDispatch>& sink : point->SnapshotDispatch()) {
      VARIANT args[2];
      VariantInit(&args[0]);
      VariantInit(&args[1]);
      args[1].vt = VT_DISPATCH;  // arguments in reverse order
      args[1].pdispVal = static_cast<IWebUser*>(user);
      args[0].vt = VT_BYREF | VT_I4;
      args[0].plVal = reinterpret_cast<LONG*>(action);
      DISPPARAMS params = {args, nullptr, 2, 0};
      sink->Invoke(_IrynWebServerComEvents::DISPID_UserConnected, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                   &params, nullptr, nullptr, nullptr);
    }
  }

  if (ListeningSocket) {
    ListeningSocket->HoldNotifications = FALSE;
    if (!ListeningSocket->HeldQueue.empty()) PostMessageA(ListeningSocket->NotifyWindow, WM_SOCKET_REPLAY, 0, 0);
  }
  return ReleaseObject() != 0 ? 1 : 0;
}

// Delivered with the event-delivery work; until then they go on.
int CrynWebServerCom::NotifyUserDisconnected(CWebUser*) { return 1; }
int CrynWebServerCom::NotifyStateChange(CWebUser* user, StatesEnum oldState) {
  user->EventOldState = oldState;
  return 1;
}
void CrynWebServerCom::OnUserMessage(UINT, WPARAM, LPARAM) {}
