#include "engine/WebUser.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <ctime>

#include "common/ComException.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "objects/WebSessions.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"

RYN_OBJECT_ENTRY(kRowWebUser, CWebUser);

namespace {

// The local time now, in whole seconds, as an OLE date.
DATE LocalNow() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  long long seconds = static_cast<long long>(now) + local.tm_gmtoff;
  return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

const char* StateTextOf(LONG state) {
  switch (state) {
    case Disconnected:
      return "Disconnected from server";
    case Connecting:
      return "User is connecting to the server.";
    case Connected:
      return "User is connected to the server.";
    case SendingRequest:
      return "User is sending request.";
    case ReceiveWait:
      return "User is waiting to receive more data.";
    case ReceivingResponse:
      return "Receiving response from the server.";
    case Done:
      return "Done receiving response from the server.";
    default:
      return "Unknown state";
  }
}

// The gate hold of the connection thread running here, if any: a thread that
// waits for another connection lets go of it meanwhile, or a server being
// destroyed (which waits for the gate) and the connection it waits for would
// each wait for the other.
thread_local std::shared_lock<std::shared_mutex>* t_GateHold = nullptr;

// Connection threads of the process that have not yet ended. Never
// destroyed: a thread may still be finishing while the process ends.
struct LiveThreads {
  std::mutex Lock;
  std::condition_variable Ended;
  int Count = 0;
};
LiveThreads& ConnectionThreads() {
  static auto* threads = new LiveThreads;
  return *threads;
}
thread_local bool t_OnConnectionThread = false;

}  // namespace

// A call queued by another thread for the serving thread.
struct CWebUser::CrossCall {
  explicit CrossCall(const std::function<HRESULT()>& call) : Call(call), Done(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~CrossCall() {
    if (Done) CloseHandle(Done);
  }
  const std::function<HRESULT()>& Call;
  HRESULT Result = E_FAIL;
  HANDLE Done;
};

CWebUser::CWebUser() : TimeConnected(LocalNow()) { VariantInit(&Tag); }

HRESULT CWebUser::FinalConstruct() {
  // A new user already holds the request and response of its first request.
  return StartNewRequest() ? S_OK : E_OUTOFMEMORY;
}

CWebUser::~CWebUser() {
  // A connection thread holds a reference of its own, so by now it has let
  // go of this object; its handle is all that is left of it.
  if (ConnectionThread) CloseHandle(ConnectionThread);
  ConnectionThread = nullptr;
  if (ClientCertificate) ClientCertificate->Release();
  ClientCertificate = nullptr;
  StopGatewayRun();
  DeleteConnectionSocket();
  FailQueuedCalls();
  if (Sessions) Sessions->ReleaseObject();
  Sessions = nullptr;
  if (Response) {
    Response->DetachUser();
    Response->ReleaseObject();
  }
  Response = nullptr;
  if (Request) Request->ReleaseObject();
  Request = nullptr;
  VariantClear(&Tag);
  Password.Wipe();
  OPENSSL_cleanse(LmResponse, sizeof LmResponse);
  OPENSSL_cleanse(NtResponse, sizeof NtResponse);
}

bool CWebUser::AddRefUnlessDying() { return ryn::AddRefUnlessDying(this); }

// ---------------------------------------------------------------------------
// Properties

HRESULT CWebUser::get_RemoteIP(BSTR* pVal) { return GetTextProperty(RemoteIP, pVal); }
HRESULT CWebUser::put_RemoteIP(BSTR newVal) { return PutTextProperty(RemoteIP, newVal); }
HRESULT CWebUser::get_RemotePort(LONG* pVal) { return GetValueProperty(RemotePort, pVal); }
HRESULT CWebUser::put_RemotePort(LONG newVal) { return PutValueProperty(RemotePort, newVal); }
HRESULT CWebUser::get_BytesUpload(LONG* pVal) { return GetValueProperty(BytesUpload, pVal); }
HRESULT CWebUser::put_BytesUpload(LONG newVal) { return PutValueProperty(BytesUpload, newVal); }
HRESULT CWebUser::get_BytesDownload(LONG* pVal) { return GetValueProperty(BytesDownload, pVal); }
HRESULT CWebUser::put_BytesDownload(LONG newVal) { return PutValueProperty(BytesDownload, newVal); }
HRESULT CWebUser::get_Tag(VARIANT* pVal) { return GetVariantProperty(Tag, pVal); }
HRESULT CWebUser::put_Tag(VARIANT newVal) { return PutVariantProperty(Tag, newVal); }
HRESULT CWebUser::get_TimeConnected(DATE* pVal) { return GetValueProperty(TimeConnected, pVal); }
HRESULT CWebUser::put_TimeConnected(DATE newVal) { return PutValueProperty(TimeConnected, newVal); }
HRESULT CWebUser::get_State(StatesEnum* pVal) { return GetValueProperty(State, pVal); }
HRESULT CWebUser::get_StateText(VARIANT StateNum, BSTR* pVal) {
  if (!pVal) return S_OK;
  LONG state = State;
  if (StateNum.vt == VT_I4)
    state = StateNum.lVal;
  else if (StateNum.vt == (VT_I4 | VT_BYREF) && StateNum.plVal)
    state = *StateNum.plVal;
  try {
    *pVal = CBstrString(StateTextOf(state)).Detach();
  } catch (const CComException& e) {
    return e.hr;
  }
  return S_OK;
}
HRESULT CWebUser::get_DocumentRoot(BSTR* pVal) { return GetTextProperty(DocumentRoot, pVal); }
HRESULT CWebUser::put_DocumentRoot(BSTR newVal) { return PutTextProperty(DocumentRoot, newVal); }
HRESULT CWebUser::get_Login(BSTR* pVal) { return GetTextProperty(Login, pVal); }
HRESULT CWebUser::put_Login(BSTR newVal) { return PutTextProperty(Login, newVal); }
HRESULT CWebUser::get_Password(BSTR* pVal) { return GetTextProperty(Password, pVal); }
HRESULT CWebUser::put_Password(BSTR newVal) {
  Password.Wipe();
  return PutTextProperty(Password, newVal);
}
HRESULT CWebUser::get_Domain(BSTR* pVal) { return GetTextProperty(Domain, pVal); }
HRESULT CWebUser::put_Domain(BSTR newVal) { return PutTextProperty(Domain, newVal); }
HRESULT CWebUser::get_UseNTAuthentication(VARIANT_BOOL* pVal) { return GetBoolProperty(UseNTAuthentication, pVal); }
HRESULT CWebUser::put_UseNTAuthentication(VARIANT_BOOL newVal) { return PutBoolProperty(UseNTAuthentication, newVal); }

// The current object of a field that the serving thread replaces, with a
// reference for the caller.
template <class Field, class Out>
HRESULT HandOutCurrent(CWebUser* user, Field* const& field, Out** out) {
  if (!out) return S_OK;
  *out = nullptr;
  return user->CallOnServingThread([&]() -> HRESULT {
    if (field) {
      ryn::detail::AddRefAny(field);
      *out = field;
    }
    return S_OK;
  });
}

HRESULT CWebUser::get_Request(IWebRequest** pVal) { return HandOutCurrent(this, Request, pVal); }
HRESULT CWebUser::get_Response(IWebResponse** pVal) { return HandOutCurrent(this, Response, pVal); }
HRESULT CWebUser::get_Certificate(IDispatch** pVal) { return HandOutCurrent(this, ClientCertificate, pVal); }

HRESULT CWebUser::get_MaxTransferRate(LONG* pVal) {
  if (pVal) *pVal = MaxTransferRate.load();
  return S_OK;
}

HRESULT CWebUser::put_MaxTransferRate(LONG newVal) {
  if (!ConnectionWindow.load()) {
    MaxTransferRate = newVal;
    return S_OK;
  }
  return CallOnServingThread([&]() -> HRESULT {
    MaxTransferRate = newVal;
    if (ReadThrottled && ConnectionSocket) {
      ReadThrottled = 0;
      PostSocketEvent(FD_READ);
    }
    return S_OK;
  });
}

HRESULT CWebUser::get_PauseReceive(VARIANT_BOOL* pVal) {
  if (pVal) *pVal = PauseReceive.load() > 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CWebUser::put_PauseReceive(VARIANT_BOOL newVal) {
  const LONG value = newVal ? 1 : 0;
  if (!ConnectionWindow.load()) {
    PauseReceive = value;
    return S_OK;
  }
  return CallOnServingThread([&]() -> HRESULT {
    PauseReceive = value;
    // Clearing the pause replays the read that it held back.
    ReplayDeferredRead();
    return S_OK;
  });
}

HRESULT CWebUser::Disconnect() {
  HWND window = ConnectionWindow.load();
  if (GetCurrentThreadId() == ConnectionThreadId.load() || !window) return Close(TRUE);
  // The connection is closed on the thread that serves it.
  PostSocketEvent(FD_CLOSE);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Calls from other threads

bool CWebUser::OnServingThread() const {
  DWORD serving = ServingThreadId.load();
  return serving != 0 && serving == GetCurrentThreadId();
}

bool CWebUser::PostSocketEvent(long event) {
  HWND window = ConnectionWindow.load();
  if (!window) return false;
  return PostMessageA(window, WM_SOCKET_NOTIFY, 0, WSAMAKESELECTREPLY(event, 0)) != FALSE;
}

void CWebUser::ReplayDeferredRead() {
  if (!ReadDeferred || PauseReceive.load() != 0 || !ConnectionSocket) return;
  ReadDeferred = 0;
  PostSocketEvent(FD_READ);
}

HRESULT CWebUser::CallOnServingThread(const std::function<HRESULT()>& call) {
  if (OnServingThread()) return call();
  HWND window = ConnectionWindow.load();
  // A connection thread that is still starting makes its socket window in a
  // moment: the call waits for it rather than racing its start.
  for (int wait = 0; !window && ThreadRunning.load() && !QuitRequested.load() && !Closed && wait < 5000; ++wait) {
    Sleep(1);
    window = ConnectionWindow.load();
  }
  // Not (or no longer) served anywhere: nothing else touches the fields.
  if (!window || ServingThreadId.load() == 0) return Closed ? E_FAIL : call();
  CrynWebServerCom* server = Server.load();
  const bool onServerThread = server && GetCurrentThreadId() == server->MainThreadId;
  // With SafeThreads the serving thread waits while its event runs on the
  // server's thread: a call from inside that event runs right here.
  if (onServerThread && Threads == SafeThreads && EventDepth.load() > 0) return call();

  auto queued = std::make_shared<CrossCall>(call);
  if (!queued->Done) return E_FAIL;
  {
    std::lock_guard<std::mutex> lock(CallLock);
    QueuedCalls.push_back(queued);
  }
  auto unqueue = [&]() {
    std::lock_guard<std::mutex> lock(CallLock);
    for (auto it = QueuedCalls.begin(); it != QueuedCalls.end(); ++it) {
      if (*it == queued) {
        QueuedCalls.erase(it);
        return true;
      }
    }
    return false;  // taken by the serving thread: it signals when done
  };
  if (!PostMessageA(window, WM_USER_CALL, 0, 0) && unqueue()) return E_FAIL;
  std::shared_lock<std::shared_mutex>* gate = t_GateHold && t_GateHold->owns_lock() ? t_GateHold : nullptr;
  if (gate) gate->unlock();
  struct Retake {
    std::shared_lock<std::shared_mutex>* gate;
    ~Retake() {
      if (gate) gate->lock();
    }
  } retake{gate};
  for (;;) {
    DWORD r;
    if (onServerThread) {
      // The server's thread keeps pumping while it waits: the serving thread
      // may itself be waiting for an event marshalled to it.
      r = MsgWaitForMultipleObjects(1, &queued->Done, FALSE, 100, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
          }
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
        }
        continue;
      }
    } else {
      r = WaitForSingleObject(queued->Done, 100);
    }
    if (r == WAIT_OBJECT_0) return queued->Result;
    // The connection ended before it took the call.
    if (!IsWindow(window) && unqueue()) return E_FAIL;
  }
}

void CWebUser::RunQueuedCalls() {
  std::vector<std::shared_ptr<CrossCall>> calls;
  {
    std::lock_guard<std::mutex> lock(CallLock);
    calls.swap(QueuedCalls);
  }
  for (auto& c : calls) {
    try {
      c->Result = Closed ? E_FAIL : c->Call();
    } catch (const CComException& e) {
      c->Result = e.hr;
    } catch (...) {
      c->Result = E_FAIL;
    }
    SetEvent(c->Done);
  }
}

void CWebUser::FailQueuedCalls() {
  std::vector<std::shared_ptr<CrossCall>> calls;
  {
    std::lock_guard<std::mutex> lock(CallLock);
    calls.swap(QueuedCalls);
  }
  for (auto& c : calls) {
    c->Result = E_FAIL;
    SetEvent(c->Done);
  }
}

void CWebUser::OnUserMessage(UINT message, WPARAM, LPARAM) {
  if (message != WM_USER_CALL) return;
  ryn::ComPtr<CWebUser> hold(this);
  RunQueuedCalls();
}

// ---------------------------------------------------------------------------
// State

bool CWebUser::SetState(StatesEnum state) {
  if (State == state) return true;
  LONG old = State;
  State = state;
  CrynWebServerCom* server = Server.load();
  if (!server) return true;
  // Counted as a running event, as NotifyHost does: the host's calls from
  // inside it on the server's thread (SafeThreads) run there.
  EventDepth.fetch_add(1);
  const int delivered = server->NotifyStateChange(this, static_cast<StatesEnum>(old));
  EventDepth.fetch_sub(1);
  if (CompletionHeld) ReplayHeldCompletion();
  if (delivered) return true;
  Server = nullptr;
  return false;
}

// ---------------------------------------------------------------------------
// Start of a connection

void CWebUser::OnAccept(int, BaseSocket*) {
  ServingThreadId = GetCurrentThreadId();
  CrynWebServerCom* server = Server.load();
  if (Request) Request->Server = server;
  if (Response) Response->Server = server;
  SocketType* socket = nullptr;
  try {
    // Reads the server's Secure and SSLCipherList for this connection.
    socket = new SocketType(this);
  } catch (...) {
    // Nothing can serve the connection: end it as a close would.
    Close(FALSE);
    return;
  }
  if (!socket->NotifyWindow) {
    // No window (descriptors or memory ran out): no notification would ever
    // reach the connection.
    delete socket;
    Close(FALSE);
    return;
  }
  ConnectionSocket = socket;
  socket->SocketHandle = AcceptedSocket.load();
  ConnectionWindow = socket->NotifyWindow;
  socket->AsyncSelect(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
  // The notifications that AsyncSelect posts arrive after this returns, so
  // the socket is fully wired before its first handshake step.
  if (server && server->Secure != ProtNoSSL) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    server->CopyServerCredentials(&certificate, &key);
    try {
      socket->LoadCertificate(certificate, key);
    } catch (...) {
      // No chain file copy: the connection goes on with what was installed;
      // without a certificate its handshake fails.
    }
    if (certificate) X509_free(certificate);
    if (key) EVP_PKEY_free(key);
    socket->SslState = SslHandshaking;
  }
  socket->Attached = TRUE;
  SendAllowance = MaxTransferRate;
  ReceiveAllowance = MaxTransferRate;
  socket->SetTimer(1, 1);
}

void WaitForConnectionThreads(DWORD milliseconds) {
  const int self = t_OnConnectionThread ? 1 : 0;
  LiveThreads& threads = ConnectionThreads();
  std::unique_lock<std::mutex> lock(threads.Lock);
  threads.Ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return threads.Count <= self; });
}

DWORD WINAPI CWebUser::ConnectionThreadProc(LPVOID parameter) {
  {
    LiveThreads& threads = ConnectionThreads();
    std::lock_guard<std::mutex> lock(threads.Lock);
    ++threads.Count;
  }
  t_OnConnectionThread = true;
  auto* user = static_cast<CWebUser*>(parameter);
  user->ConnectionThreadId = GetCurrentThreadId();
  // Set before the thread starts and never changed; kept by the user.
  std::shared_lock<std::shared_mutex> hold(user->ServerGate->Mutex, std::defer_lock);
  user->GateHold = &hold;
  t_GateHold = &hold;
  if (!user->QuitRequested.load()) {
    hold.lock();
    user->OnAccept(0, nullptr);
    hold.unlock();
  }

  // All work arrives as messages; the wait only bounds the sleep, so a quit
  // request without a window to post to is still seen within a second.
  bool quit = false;
  while (!quit && !user->QuitRequested.load()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        break;
      }
      hold.lock();
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      hold.unlock();
    }
  }
  user->GateHold = nullptr;
  t_GateHold = nullptr;
  // The TLS library's state of this thread goes now, before the thread
  // counts as ended: a process that ends right after would find it left.
  OPENSSL_thread_stop();
  user->EndConnectionThread();
  LiveThreads& threads = ConnectionThreads();
  std::lock_guard<std::mutex> lock(threads.Lock);
  --threads.Count;
  threads.Ended.notify_all();
  return 0;
}

void CWebUser::EndConnectionThread() {
  StopGatewayRun();
  // The socket's window belongs to this thread: the socket object goes here.
  DeleteConnectionSocket();
  ServingThreadId = 0;
  FailQueuedCalls();
  bool releaseConnection = ThreadReleasesUser.exchange(false);
  ThreadRunning = false;
  if (releaseConnection) ReleaseObject();  // the connection's reference, left here by Close
  ReleaseObject();                         // the thread's own reference
}

void CWebUser::DeleteConnectionSocket() {
  SOCKET handle = AcceptedSocket.exchange(INVALID_SOCKET);
  if (handle != INVALID_SOCKET) closesocket(handle);
  SocketType* socket = ConnectionSocket;
  if (!socket) return;
  ConnectionWindow = nullptr;
  ConnectionSocket = nullptr;
  // Notifications still on their way must reach neither the socket nor us.
  if (socket->NotifyWindow) SetWindowLongPtrA(socket->NotifyWindow, GWLP_USERDATA, 0);
  socket->SocketHandle = 0;  // closed above, or by whoever closed it first
  delete socket;
}

void CWebUser::RequestThreadEnd() {
  QuitRequested = true;
  if (HWND window = ConnectionWindow.load()) PostMessageA(window, WM_QUIT, 0, 0);
}

void CWebUser::DropConnection() {
  Closed = true;
  SOCKET handle = AcceptedSocket.exchange(INVALID_SOCKET);
  if (handle != INVALID_SOCKET) closesocket(handle);
  if (Threads == NoThreads) {
    StopGatewayRun();
    // The socket object lives on this thread; it must not close the handle
    // again when the user goes.
    if (ConnectionSocket) ConnectionSocket->SocketHandle = 0;
    FailQueuedCalls();
  } else {
    // A stale handle in the thread's socket object answers 10038 and closes
    // nothing of anyone else's; the thread ends and deletes its socket.
    RequestThreadEnd();
  }
}

// ---------------------------------------------------------------------------
// End of a connection

HRESULT CWebUser::Close(BOOL wait) {
  CrynWebServerCom* server = Server.load();
  if (!server) return E_FAIL;
  if (!server->Users || !server->Users->Remove(this)) return E_FAIL;
  Closed = true;
  StopGatewayRun();

  const bool threaded = Threads != NoThreads;
  const bool hasConnection = threaded ? ThreadRunning.load() : ConnectionSocket != nullptr;
  // A failed delivery (the server went away during the event, or it was not
  // delivered in time) still ends the connection: off the list, the user is
  // ours alone, and nothing else would release it or end its thread.
  // Counted as a running event: calls the host makes from inside it on the
  // server's thread (SafeThreads) run there while this thread waits.
  EventDepth.fetch_add(1);
  const bool delivered = !hasConnection || server->NotifyUserDisconnected(this);
  EventDepth.fetch_sub(1);
  // Off the list and announced: the user reaches its server no more, also
  // when the host keeps it after the server went.
  Server = nullptr;
  if (hasConnection) {
    if (threaded) {
      const bool onThread = GetCurrentThreadId() == ConnectionThreadId.load();
      if (wait && !onThread) {
        // Ask the thread to end and wait for it; it deletes its socket.
        for (int round = 0; ThreadRunning.load(); ++round) {
          if (round % 10 == 0) RequestThreadEnd();
          Sleep(10);
        }
      } else {
        // Never wait on the thread itself: it ends when its loop takes the
        // quit, and releases the connection's reference then.
        ThreadReleasesUser = true;
        SOCKET handle = AcceptedSocket.exchange(INVALID_SOCKET);
        if (handle != INVALID_SOCKET) closesocket(handle);
        if (HWND window = ConnectionWindow.load()) SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        RequestThreadEnd();
        return delivered ? S_OK : E_FAIL;
      }
    } else {
      // Messages still queued for the socket's window are dropped with it.
      DeleteConnectionSocket();
      ServingThreadId = 0;
      FailQueuedCalls();
    }
  } else {
    SOCKET handle = AcceptedSocket.exchange(INVALID_SOCKET);
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
  ReleaseObject();  // the connection's reference
  return delivered ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// Socket callbacks

bool CWebUser::ResumeSend(int, BaseSocket* socket) {
  IdleSeconds = 0;
  if (Closed || !socket || socket != ConnectionSocket || !Response) return true;
  if (Response->Delivery == Manual) return true;
  return SendPump(socket);
}

void CWebUser::OnClose(int error, BaseSocket* socket) {
  if (Closed || !socket || socket != ConnectionSocket) return;
  ryn::ComPtr<CWebUser> hold(this);
  if (Phase == ReadBody && ReceiveBuffer.GetLength() > 0) {
    ProcessInput(socket);
    if (Closed) return;
  }
  // A client that only shut down its sending side still gets the response
  // that is on its way; the connection closes after it.
  if (error == 0 && Phase >= RequestComplete && ConnectionSocket) {
    CloseAfterResponse = true;
    return;
  }
  Close(FALSE);
}

void CWebUser::OnTimer(UINT_PTR, BaseSocket*) {
  if (Closed) return;
  ryn::ComPtr<CWebUser> hold(this);
  ++IdleSeconds;
  CrynWebServerCom* server = Server.load();
  // A session does not expire while a connection bound to it lives.
  if (Sessions && server) server->TouchSession(Sessions);
  const LONG rate = MaxTransferRate.load();
  if (rate != 0) {
    // One second's worth more, capped at one second's worth.
    auto refill = [r = static_cast<long long>(rate)](LONG allowance) {
      long long next = allowance + r;
      return static_cast<LONG>(next > r ? r : next);
    };
    SendAllowance = refill(SendAllowance);
    ReceiveAllowance = refill(ReceiveAllowance);
  }
  if (ReadThrottled && ConnectionSocket) {
    ReadThrottled = 0;
    PostSocketEvent(FD_READ);
  }
  if (WriteThrottled && ConnectionSocket) {
    WriteThrottled = 0;
    PostSocketEvent(FD_WRITE);
  }
  // Equality: a Timeout of 0 or below never closes for idleness.
  if (server && ConnectionSocket && IdleSeconds == server->Timeout) Close(FALSE);
}
