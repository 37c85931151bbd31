#include "engine/WebUser.h"

#include <ctime>

#include "common/ComException.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/WebRequest.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"

RYN_OBJECT_ENTRY(kRowWebUser, CWebUser);

namespace {

constexpr UINT kSocketMessagesFirst = WM_USER + 1;
constexpr UINT kSocketMessagesLast = WM_USER + 20;
constexpr int kReadPiece = 32768;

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

}  // namespace

CWebUser::CWebUser() : TimeConnected(LocalNow()) { VariantInit(&Tag); }

CWebUser::~CWebUser() {
  // A connection thread holds a reference of its own, so by now it has let
  // go of this object; its handle is all that is left of it.
  if (ConnectionThread) CloseHandle(ConnectionThread);
  ConnectionThread = nullptr;
  DeleteConnectionSocket();
  VariantClear(&Tag);
  if (Request) Request->ReleaseObject();
  Request = nullptr;
}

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
HRESULT CWebUser::put_Password(BSTR newVal) { return PutTextProperty(Password, newVal); }
HRESULT CWebUser::get_Domain(BSTR* pVal) { return GetTextProperty(Domain, pVal); }
HRESULT CWebUser::put_Domain(BSTR newVal) { return PutTextProperty(Domain, newVal); }

HRESULT CWebUser::Disconnect() {
  HWND window = ConnectionWindow.load();
  if (GetCurrentThreadId() == ConnectionThreadId.load() || !window) return Close(TRUE);
  // The connection is closed on the thread that serves it.
  PostMessageA(window, WM_SOCKET_NOTIFY, 0, WSAMAKESELECTREPLY(FD_CLOSE, 0));
  return S_OK;
}

// ---------------------------------------------------------------------------
// State

bool CWebUser::SetState(StatesEnum state) {
  if (State == state) return true;
  LONG old = State;
  State = state;
  CrynWebServerCom* server = Server.load();
  if (!server) return true;
  if (server->NotifyStateChange(this, static_cast<StatesEnum>(old))) return true;
  Server = nullptr;
  return false;
}

// ---------------------------------------------------------------------------
// Start of a connection

void CWebUser::OnAccept(int, BaseSocket*) {
  SocketType* socket = nullptr;
  try {
    // Reads the server's Secure and SSLCipherList for this connection.
    socket = new SocketType(this);
  } catch (...) {
    // Nothing can serve the connection: end it as a close would.
    Close(FALSE);
    return;
  }
  ConnectionSocket = socket;
  socket->SocketHandle = AcceptedSocket.load();
  ConnectionWindow = socket->NotifyWindow;
  socket->AsyncSelect(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
  // The notifications that AsyncSelect posts arrive after this returns, so
  // the socket is fully wired before its first handshake step.
  CrynWebServerCom* server = Server.load();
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

DWORD WINAPI CWebUser::ConnectionThreadProc(LPVOID parameter) {
  auto* user = static_cast<CWebUser*>(parameter);
  user->ConnectionThreadId = GetCurrentThreadId();
  // Set before the thread starts and never changed; kept by the user.
  std::shared_lock<std::shared_mutex> hold(user->ServerGate->Mutex, std::defer_lock);
  user->GateHold = &hold;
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
  user->EndConnectionThread();
  return 0;
}

void CWebUser::EndConnectionThread() {
  // The socket's window belongs to this thread: the socket object goes here.
  DeleteConnectionSocket();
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
  SOCKET handle = AcceptedSocket.exchange(INVALID_SOCKET);
  if (handle != INVALID_SOCKET) closesocket(handle);
  if (Threads == NoThreads) {
    // The socket object lives on this thread; it must not close the handle
    // again when the user goes.
    if (ConnectionSocket) ConnectionSocket->SocketHandle = 0;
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

  const bool threaded = Threads != NoThreads;
  const bool hasConnection = threaded ? ThreadRunning.load() : ConnectionSocket != nullptr;
  // A failed delivery (the server went away during the event, or it was not
  // delivered in time) still ends the connection: off the list, the user is
  // ours alone, and nothing else would release it or end its thread.
  const bool delivered = !hasConnection || server->NotifyUserDisconnected(this);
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
      HWND window = ConnectionWindow.load();
      if (window) {
        MSG msg;
        while (PeekMessageA(&msg, window, kSocketMessagesFirst, kSocketMessagesLast, PM_REMOVE)) {
        }
      }
      DeleteConnectionSocket();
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

void CWebUser::OnReceive(int, BaseSocket* socket) {
  if (socket != ConnectionSocket) return;
  // Until the request parser takes the bytes, they are counted, traced and
  // dropped; reading keeps the read and close notifications coming.
  char buffer[kReadPiece];
  int n = socket->Receive(buffer, sizeof buffer, 0);
  if (n <= 0) return;
  BytesUpload += n;
  IdleSeconds = 0;
  CrynWebServerCom* server = Server.load();
  if (server && server->HasDebugFile())
    server->WriteDebugFile(DebugReceived, buffer, n);
  else
    DebugReceived.Missed();
}

bool CWebUser::ResumeSend(int, BaseSocket*) {
  IdleSeconds = 0;
  return true;
}

void CWebUser::OnClose(int, BaseSocket* socket) {
  if (socket != ConnectionSocket) return;
  Close(FALSE);
}

void CWebUser::OnTimer(UINT_PTR, BaseSocket*) {
  ++IdleSeconds;
  if (MaxTransferRate != 0) {
    // One second's worth more, capped at one second's worth.
    auto refill = [rate = static_cast<long long>(MaxTransferRate)](LONG allowance) {
      long long next = allowance + rate;
      return static_cast<LONG>(next > rate ? rate : next);
    };
    SendAllowance = refill(SendAllowance);
    ReceiveAllowance = refill(ReceiveAllowance);
  }
  CrynWebServerCom* server = Server.load();
  // Equality: a Timeout of 0 or below never closes for idleness.
  if (server && ConnectionSocket && IdleSeconds == server->Timeout) Close(FALSE);
}
