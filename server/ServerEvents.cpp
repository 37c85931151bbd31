// Event delivery of the server object: the choice of receiver (the host's
// Notification object, else the connection point's sinks), the Notify
// operations of the engine, and the marshalling of user events to the
// server's thread with SafeThreads.
//
// A marshalled event lives in a CMarshalledEvent shared by the waiting
// connection thread and the server's list of pending events. It carries
// copies of the event's texts (and its own Action and ResponseData), so that
// an event whose wait timed out is never fired with data of a caller that
// has left: the server's thread fires an event only when it claims it while
// its poster still waits, and whatever it writes then goes into the record,
// which the last of the two holders frees. The objects (environment, upload
// part) are lent by the poster: once the server's thread has claimed the
// event, the poster does not leave before the firing is over, even past its
// Timeout, since their counts and contents belong to the connection thread.
#include <atomic>

#include "engine/WebUser.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "server/rynWebServerCom.h"
#include "transport/SimpleSSLSocket.h"

struct CrynWebServerCom::UserEventArgs {
  LONG OldState = 0;
  BSTR Text = nullptr;
  BSTR* ResponseData = nullptr;
  IWebHeaders* Environment = nullptr;
  LONG AuthType = 0;
  WebActions* Action = nullptr;
  SHORT Success = 0;
  IWebRequestUploadPart* Part = nullptr;
};

struct CMarshalledEvent {
  enum : int { kPending = 0, kClaimed = 1, kAbandoned = 2 };

  CMarshalledEvent(UINT message, HANDLE done) : Message(message), Done(done) {}
  ~CMarshalledEvent() {
    SysFreeString(Text);
    SysFreeString(ResponseData);
    if (Done) CloseHandle(Done);
  }
  CMarshalledEvent(const CMarshalledEvent&) = delete;
  CMarshalledEvent& operator=(const CMarshalledEvent&) = delete;

  const UINT Message;
  const HANDLE Done;  // manual reset; signalled by the server's thread
  // The poster waits (kPending); the server's thread fires it (kClaimed) or
  // the poster gave up first (kAbandoned). Only one of the two moves it.
  std::atomic<int> State{kPending};
  ryn::ComPtr<CWebUser> User;
  // Copies of the user's event fields, owned here.
  LONG OldState = 0;
  BSTR Text = nullptr;
  BSTR ResponseData = nullptr;
  LONG AuthType = 0;
  WebActions Action = Allow;
  SHORT Success = 0;
  // Lent by the poster, which keeps them while the event may fire.
  IWebHeaders* Environment = nullptr;
  IWebRequestUploadPart* Part = nullptr;
  // Written by the server's thread before it signals Done.
  LONG Result = 0;
};

namespace {

// The host's callback object, with a reference, or null.
ryn::ComPtr<IrynWebNotify> TakeNotification(CrynWebServerCom* server) {
  IrynWebNotify* notify = nullptr;
  server->get_Notification(&notify);
  return ryn::ComPtr<IrynWebNotify>::Attach(notify);
}

// The last part of the uploads of the user's current request, or null.
ryn::ComPtr<IWebRequestUploadPart> LastUploadPart(CWebUser* user) {
  CWebRequest* request = user->Request;
  if (!request || !request->Uploads || request->Uploads->Items.empty()) return {};
  return ryn::ComPtr<IWebRequestUploadPart>(request->Uploads->Items.back());
}

// Lets go of the connection thread's hold of the server gate for its scope
// and retakes it at the end; does nothing on any other thread. While the
// hold is off, the server may be destroyed: Alive() then answers false.
class CGateRelease {
 public:
  explicit CGateRelease(CWebUser* user) {
    // GateHold belongs to the connection thread: only that thread reads it.
    if (GetCurrentThreadId() == user->ConnectionThreadId.load() && user->GateHold && user->GateHold->owns_lock()) {
      m_hold = user->GateHold;
      m_gate = user->ServerGate.get();
      m_hold->unlock();
    }
  }
  ~CGateRelease() { Retake(); }
  // Takes the hold again (once) and tells whether the server lived on.
  bool Retake() {
    if (!m_hold) return true;
    m_hold->lock();
    m_hold = nullptr;
    return m_gate->ServerAlive;
  }
  CGateRelease(const CGateRelease&) = delete;
  CGateRelease& operator=(const CGateRelease&) = delete;

 private:
  std::shared_lock<std::shared_mutex>* m_hold = nullptr;
  CServerGate* m_gate = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Events raised on the server's thread

int CrynWebServerCom::NotifyUserConnected(CWebUser* user, WebActions* action) {
  CEventReference event(this);
  if (!event.Held()) return 0;
  // Network notifications that reach the listener while the host handles
  // the event (a handler may pump messages) wait until it is done.
  if (ListeningSocket) ListeningSocket->HoldNotifications = TRUE;

  if (ryn::ComPtr<IrynWebNotify> notify = TakeNotification(this))
    notify->UserConnected(this, user, action);
  else
    Fire_UserConnected(user, action);

  if (ListeningSocket) {
    ListeningSocket->HoldNotifications = FALSE;
    if (!ListeningSocket->HeldQueue.empty()) PostMessageA(ListeningSocket->NotifyWindow, WM_SOCKET_REPLAY, 0, 0);
  }
  return event.Release() ? 1 : 0;
}

int CrynWebServerCom::NotifySessionExpire(IWebSessions* sessions) {
  CEventReference event(this);
  if (!event.Held()) return 0;
  // Always to the sinks, also when the host set a callback object.
  Fire_SessionExpire(sessions);
  return event.Release() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// User events

int CrynWebServerCom::NotifyUserDisconnected(CWebUser* user) {
  return DeliverUserEvent(user, WM_EVENT_USERDISCONNECTED);
}
int CrynWebServerCom::NotifyRequestHeaders(CWebUser* user) { return DeliverUserEvent(user, WM_EVENT_REQUESTHEADERS); }
int CrynWebServerCom::NotifyRequestDone(CWebUser* user) { return DeliverUserEvent(user, WM_EVENT_REQUESTDONE); }
int CrynWebServerCom::NotifyResponseDone(CWebUser* user) { return DeliverUserEvent(user, WM_EVENT_RESPONSEDONE); }

int CrynWebServerCom::NotifyStateChange(CWebUser* user, StatesEnum oldState) {
  user->EventOldState = oldState;
  return DeliverUserEvent(user, WM_EVENT_STATECHANGE);
}

int CrynWebServerCom::NotifyRunScript(CWebUser* user, BSTR scriptData, BSTR* responseData) {
  user->EventText = scriptData;
  user->EventResponseData = responseData;
  return DeliverUserEvent(user, WM_EVENT_RUNSCRIPT);
}

int CrynWebServerCom::NotifyCGIStart(CWebUser* user, BSTR fullPath, IWebHeaders* environment) {
  user->EventText = fullPath;
  user->EventEnvironment = environment;
  return DeliverUserEvent(user, WM_EVENT_CGISTART);
}

int CrynWebServerCom::NotifyCGIStop(CWebUser* user, VARIANT_BOOL success) {
  user->EventSuccess = success;
  return DeliverUserEvent(user, WM_EVENT_CGISTOP);
}

int CrynWebServerCom::NotifyUserAuthenticate(CWebUser* user, WebAuthenticationTypes authType, WebActions* action) {
  user->EventAuthType = authType;
  user->EventAction = action;
  return DeliverUserEvent(user, WM_EVENT_USERAUTHENTICATE);
}

int CrynWebServerCom::NotifyUploadFilename(CWebUser* user) { return DeliverUserEvent(user, WM_EVENT_UPLOADFILENAME); }

int CrynWebServerCom::DeliverUserEvent(CWebUser* user, UINT message) {
  user->EventResult = 0;

  if (user->Threads != SafeThreads || GetCurrentThreadId() == MainThreadId) {
    if (!OnUserMessage(message, 0, reinterpret_cast<LPARAM>(user))) return 0;
    return user->EventResult;
  }

  // Read before posting: once the event is posted the server may be gone.
  const DWORD wait = static_cast<DWORD>(static_cast<int>(Timeout) * 1000);
  // A wait of no time cannot see the event delivered: it is not posted at all,
  // so it never runs after its caller has given up on it.
  if (wait == 0) return 0;

  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!done) return 0;
  // Exact copies: the callback object gets the texts as they are.
  auto copyText = [](BSTR text, BSTR* copy) {
    if (!text) return;
    *copy = SysAllocStringLen(text, SysStringLen(text));
    if (!*copy) throw std::bad_alloc();
  };
  std::shared_ptr<CMarshalledEvent> event;
  ryn::ComPtr<IWebRequestUploadPart> part;  // lent to the record
  try {
    event = std::make_shared<CMarshalledEvent>(message, done);
    event->User = ryn::ComPtr<CWebUser>(user);
    switch (message) {
      case WM_EVENT_STATECHANGE:
        event->OldState = user->EventOldState;
        break;
      case WM_EVENT_RUNSCRIPT:
        copyText(user->EventText, &event->Text);
        if (user->EventResponseData) copyText(*user->EventResponseData, &event->ResponseData);
        break;
      case WM_EVENT_CGISTART:
        copyText(user->EventText, &event->Text);
        event->Environment = user->EventEnvironment;
        break;
      case WM_EVENT_CGISTOP:
        event->Success = user->EventSuccess;
        break;
      case WM_EVENT_USERAUTHENTICATE:
        event->AuthType = user->EventAuthType;
        if (user->EventAction) event->Action = *user->EventAction;
        break;
      case WM_EVENT_UPLOADFILENAME:
        // Read here, where the request lives, not on the server's thread.
        part = LastUploadPart(user);
        event->Part = part.Get();
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
    if (!event) CloseHandle(done);
    return 0;
  }

  if (!PostMarshalledEvent(event, user)) return 0;

  // The server's thread may release the server inside the event: its
  // destruction then waits for the gate, which this thread must not hold.
  // From here on the server may be gone; only the record is touched.
  CGateRelease release(user);
  const DWORD outcome = WaitForSingleObject(done, wait);
  if (outcome != WAIT_OBJECT_0) {
    int expected = CMarshalledEvent::kPending;
    // Withdrawn: when its message comes, it fires nothing.
    if (event->State.compare_exchange_strong(expected, CMarshalledEvent::kAbandoned)) return 0;
    // The server's thread is firing it now with the objects that this thread
    // lent: not delivered in time, but the caller may not go on (and touch
    // them) before the firing is over. Its answer stays in the record.
    WaitForSingleObject(done, INFINITE);
    return 0;
  }
  const bool alive = release.Retake();
  const LONG result = alive ? event->Result : 0;
  if (result) {
    if (message == WM_EVENT_USERAUTHENTICATE && user->EventAction) *user->EventAction = event->Action;
    if (message == WM_EVENT_RUNSCRIPT && user->EventResponseData) {
      // The host's answer replaces the caller's text, which is freed.
      SysFreeString(*user->EventResponseData);
      *user->EventResponseData = event->ResponseData;
      event->ResponseData = nullptr;
    }
  }
  user->EventResult = result;
  return result;
}

bool CrynWebServerCom::PostMarshalledEvent(const std::shared_ptr<CMarshalledEvent>& event, CWebUser* user) {
  std::lock_guard<std::mutex> lock(EventRelayLock);
  if (!EventWindow) return false;  // stopped: no listening socket
  try {
    PendingEvents.push_back(event);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!PostMessageA(EventWindow, event->Message, reinterpret_cast<WPARAM>(event->Done),
                    reinterpret_cast<LPARAM>(user))) {
    PendingEvents.pop_back();
    return false;
  }
  return true;
}

std::shared_ptr<CMarshalledEvent> CrynWebServerCom::TakeMarshalledEvent(UINT message, HANDLE done) {
  std::lock_guard<std::mutex> lock(EventRelayLock);
  for (auto it = PendingEvents.begin(); it != PendingEvents.end(); ++it) {
    if ((*it)->Done == done && (*it)->Message == message) {
      std::shared_ptr<CMarshalledEvent> event = std::move(*it);
      PendingEvents.erase(it);
      return event;
    }
  }
  return {};
}

void CrynWebServerCom::CancelMarshalledEvents() {
  std::vector<std::shared_ptr<CMarshalledEvent>> pending;
  {
    std::lock_guard<std::mutex> lock(EventRelayLock);
    EventWindow = nullptr;
    pending.swap(PendingEvents);
  }
  // Their messages go with the listening socket's window; the posters learn
  // at once that the events were not delivered.
  for (const std::shared_ptr<CMarshalledEvent>& event : pending) {
    int expected = CMarshalledEvent::kPending;
    if (event->State.compare_exchange_strong(expected, CMarshalledEvent::kClaimed)) {
      event->Result = 0;
      SetEvent(event->Done);
    }
  }
}

int CrynWebServerCom::OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SERVER_STOP) {
    // Its caller waits (and holds the server, or is destroying it): only a
    // record that is still pending is run.
    std::shared_ptr<CMarshalledEvent> stop = TakeMarshalledEvent(message, reinterpret_cast<HANDLE>(wParam));
    if (!stop) return 0;
    int expected = CMarshalledEvent::kPending;
    if (!stop->State.compare_exchange_strong(expected, CMarshalledEvent::kClaimed)) return 0;
    StopHere();
    stop->Result = 1;
    SetEvent(stop->Done);
    return 1;
  }
  if (message < WM_EVENT_USERDISCONNECTED || message > WM_EVENT_UPLOADFILENAME) return 0;

  if (wParam == 0) {
    // A direct call on the thread that raised the event.
    auto* user = reinterpret_cast<CWebUser*>(lParam);
    if (!user) return 0;
    UserEventArgs args;
    args.OldState = user->EventOldState;
    args.Text = user->EventText;
    args.ResponseData = user->EventResponseData;
    args.Environment = user->EventEnvironment;
    args.AuthType = user->EventAuthType;
    args.Action = user->EventAction;
    args.Success = user->EventSuccess;
    ryn::ComPtr<IWebRequestUploadPart> part;
    if (message == WM_EVENT_UPLOADFILENAME) {
      part = LastUploadPart(user);
      args.Part = part.Get();
    }
    // EventResult is written before the releases: the user may not outlive them.
    return RunUserEvent(message, user, args, &user->EventResult);
  }

  // A posted event: only one that its poster still waits for is fired.
  std::shared_ptr<CMarshalledEvent> event = TakeMarshalledEvent(message, reinterpret_cast<HANDLE>(wParam));
  if (!event) return 0;
  int expected = CMarshalledEvent::kPending;
  if (!event->State.compare_exchange_strong(expected, CMarshalledEvent::kClaimed)) return 0;
  UserEventArgs args;
  args.OldState = event->OldState;
  args.Text = event->Text;
  args.ResponseData = &event->ResponseData;
  args.Environment = event->Environment;
  args.AuthType = event->AuthType;
  args.Action = &event->Action;
  args.Success = event->Success;
  args.Part = event->Part;
  // The signal goes out inside RunUserEvent, before its releases: the poster
  // must be free to let go of its gate hold before this server may go.
  ryn::ComPtr<CWebUser> user = event->User;
  HANDLE done = event->Done;
  LONG* result = &event->Result;
  return RunUserEvent(message, user.Get(), args, result, done);
}

bool CrynWebServerCom::AddRefUnlessDying() { return ryn::AddRefUnlessDying(this); }

bool CrynWebServerCom::HeldBeyond(ULONG own) {
  // The probe's own reference is the one more.
  const ULONG holders = AddRefObject();
  ReleaseObject();
  return holders > own + 1;
}

bool CrynWebServerCom::StopOnServersThread() {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!done) return false;
  std::shared_ptr<CMarshalledEvent> stop;
  try {
    stop = std::make_shared<CMarshalledEvent>(WM_SERVER_STOP, done);
  } catch (const std::bad_alloc&) {
    CloseHandle(done);
    return false;
  }
  HWND window;
  {
    std::lock_guard<std::mutex> lock(EventRelayLock);
    window = EventWindow;
  }
  // Not listening: nothing of the server's thread to close.
  if (!window || !PostMarshalledEvent(stop, nullptr)) return false;
  // Run by the server's thread, or signalled when the listening socket
  // closed first (its window goes after that). The window is watched too,
  // so a server's thread that went away without closing it cannot leave the
  // caller waiting for good.
  while (WaitForSingleObject(done, 100) != WAIT_OBJECT_0)
    if (!IsWindow(window)) break;
  return true;
}

int CrynWebServerCom::RunUserEvent(UINT message, CWebUser* user, const UserEventArgs& args, LONG* result,
                                   HANDLE done) {
  // A connection thread inside one of its messages may raise an event just
  // after the last reference went on another thread, whose destruction now
  // waits for the gate that this thread holds: the dying object must not be
  // revived, and nothing is fired.
  if (!AddRefUnlessDying()) {
    *result = 0;
    if (done) SetEvent(done);
    return 0;
  }
  user->AddRefObject();
  FireUserEvent(message, user, args);
  *result = HeldBeyond(1) ? 1 : 0;
  if (done) SetEvent(done);
  // Either release may destroy its object. A connection thread lets go of its
  // gate hold first: the server's destruction waits for that gate.
  CGateRelease release(user);
  const ULONG userLeft = user->ReleaseObject();
  const ULONG serverLeft = ReleaseObject();
  const bool alive = release.Retake();
  if (userLeft == 0 || serverLeft == 0 || !alive) return 0;
  return *result;
}

void CrynWebServerCom::FireUserEvent(UINT message, CWebUser* user, const UserEventArgs& a) {
  // An UploadFilename without a part to name fires nothing.
  if (message == WM_EVENT_UPLOADFILENAME && !a.Part) return;
  IWebUser* u = user;
  if (ryn::ComPtr<IrynWebNotify> notify = TakeNotification(this)) {
    switch (message) {
      case WM_EVENT_USERDISCONNECTED: notify->UserDisconnected(this, u); break;
      case WM_EVENT_REQUESTHEADERS: notify->RequestHeaders(this, u); break;
      case WM_EVENT_REQUESTDONE: notify->RequestDone(this, u); break;
      case WM_EVENT_RESPONSEDONE: notify->ResponseDone(this, u); break;
      case WM_EVENT_STATECHANGE: notify->StateChange(this, u, static_cast<StatesEnum>(a.OldState)); break;
      case WM_EVENT_RUNSCRIPT: notify->RunScript(this, u, a.Text, a.ResponseData); break;
      case WM_EVENT_CGISTART: notify->CGIStart(this, u, a.Text, a.Environment); break;
      case WM_EVENT_CGISTOP: notify->CGIStop(this, u, a.Success); break;
      case WM_EVENT_USERAUTHENTICATE:
        notify->UserAuthenticate(this, u, static_cast<WebAuthenticationTypes>(a.AuthType), a.Action);
        break;
      case WM_EVENT_UPLOADFILENAME: notify->UploadFilename(this, u, a.Part); break;
      default: break;
    }
    return;
  }
  switch (message) {
    case WM_EVENT_USERDISCONNECTED: Fire_UserDisconnected(u); break;
    case WM_EVENT_REQUESTHEADERS: Fire_RequestHeaders(u); break;
    case WM_EVENT_REQUESTDONE: Fire_RequestDone(u); break;
    case WM_EVENT_RESPONSEDONE: Fire_ResponseDone(u); break;
    case WM_EVENT_STATECHANGE: Fire_StateChange(u, static_cast<StatesEnum>(a.OldState)); break;
    case WM_EVENT_RUNSCRIPT: Fire_RunScript(u, a.Text, a.ResponseData); break;
    case WM_EVENT_CGISTART: Fire_CGIStart(u, a.Text, a.Environment); break;
    case WM_EVENT_CGISTOP: Fire_CGIStop(u, a.Success); break;
    case WM_EVENT_USERAUTHENTICATE:
      Fire_UserAuthenticate(u, static_cast<WebAuthenticationTypes>(a.AuthType), a.Action);
      break;
    case WM_EVENT_UPLOADFILENAME: Fire_UploadFilename(u, a.Part); break;
    default: break;
  }
}
