/*
 * Delivers socket events as window messages: each socket object owns a hidden window, and
 * WindowProc finds the object through the window's user data and calls the matching virtual
 * handler. The first constructor starts Winsock and looks up the address functions for the whole
 * process. Handlers run on the thread that built the object, which must pump messages for them to
 * arrive. While HoldNotifications is set, socket events wait in HeldQueue until a replay message
 * posts them again.
 */
#include "transport/rynWinSocket.h"

#include "frame/Module.h"
#include "transport/Certificates.h"

#include <cstring>

LONG g_SocketRuntimeStarted = 0;
HMODULE g_Ws2Module = nullptr;
LPFN_GETADDRINFO g_GetAddrInfo = nullptr;
LPFN_GETNAMEINFO g_GetNameInfo = nullptr;
LPFN_FREEADDRINFO g_FreeAddrInfo = nullptr;

namespace {

WSADATA g_WsaData;
constexpr char kWindowClass[] = "CrynWinSocketWindowClass";
constexpr char kWindowName[] = "CrynWinSocketWindow";

void StartSocketRuntime() {
  EnterCriticalSection(&SocketStartupLock);
  // Each constructor passes through here. The lock makes other threads wait until the first one
  // has finished the set-up, so none goes on with half of it done.
  if (!g_SocketRuntimeStarted) {
    g_SocketRuntimeStarted = 1;
    WSAStartup(MAKEWORD(2, 0), &g_WsaData);
    ryn::tls::InstallSocketRandMethod();
    if (!g_Ws2Module) {
      g_Ws2Module = LoadLibraryA("ws2_32.dll");
      if (g_Ws2Module) {
        g_GetAddrInfo = reinterpret_cast<LPFN_GETADDRINFO>(
            reinterpret_cast<void*>(GetProcAddress(g_Ws2Module, "getaddrinfo")));
        g_GetNameInfo = reinterpret_cast<LPFN_GETNAMEINFO>(
            reinterpret_cast<void*>(GetProcAddress(g_Ws2Module, "getnameinfo")));
        g_FreeAddrInfo = reinterpret_cast<LPFN_FREEADDRINFO>(
            reinterpret_cast<void*>(GetProcAddress(g_Ws2Module, "freeaddrinfo")));
      }
    }
  }
  LeaveCriticalSection(&SocketStartupLock);
}

}  // namespace

// The function pointers lead into the module, so they are cleared before it is released. The
// started flag stays set: a socket built afterwards does not start the runtime again.
void SocketRuntimeCleanup() {
  if (g_Ws2Module) {
    g_GetAddrInfo = nullptr;
    g_GetNameInfo = nullptr;
    g_FreeAddrInfo = nullptr;
    FreeLibrary(g_Ws2Module);
    g_Ws2Module = nullptr;
  }
  WSACleanup();
}

CrynWinSocket::CrynWinSocket() {
  StartSocketRuntime();
  // Set before the window exists, because WindowProc consults it for socket messages.
  HoldNotifications = FALSE;
  CreateNotifyWindow();
}

void CrynWinSocket::CreateNotifyWindow() {
  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = &CrynWinSocket::WindowProc;
  wc.lpszClassName = kWindowClass;
  RegisterClassA(&wc);  // fails harmlessly once the class exists
  HWND window = CreateWindowExA(0, kWindowClass, kWindowName, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
  if (window) {
    // Messages sent during creation arrive before this line, find no object and go to
    // DefWindowProcA, which lets the creation succeed.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    NotifyWindow = window;
  }
}

CrynWinSocket::~CrynWinSocket() {
  if (NotifyWindow) {
    // DestroyWindow sends messages to WindowProc while it runs. With the user data cleared they
    // get default handling instead of reaching an object whose derived part is already gone.
    SetWindowLongPtrA(NotifyWindow, GWLP_USERDATA, 0);
    DestroyWindow(NotifyWindow);
    NotifyWindow = nullptr;
  }
  HeldQueue.clear();
  if (SocketHandle != 0) {
    closesocket(SocketHandle);
    SocketHandle = 0;
  }
}

void CrynWinSocket::OnReceive(int) {}
void CrynWinSocket::OnSend(int) {}
void CrynWinSocket::OnAccept(int) {}
void CrynWinSocket::OnConnect(int) {}
void CrynWinSocket::OnClose(int) {}
void CrynWinSocket::OnTimer(UINT_PTR) {}
void CrynWinSocket::OnCompletion(WPARAM) {}
void CrynWinSocket::OnUserMessage(UINT, WPARAM, LPARAM) {}

int CrynWinSocket::AsyncSelect(long events) {
  // WSAAsyncSelect also makes the socket non-blocking, and each call replaces the event set of the
  // one before.
  return WSAAsyncSelect(SocketHandle, NotifyWindow, WM_SOCKET_NOTIFY, events);
}

UINT_PTR CrynWinSocket::SetTimer(UINT seconds, UINT_PTR timerId) {
  if (!NotifyWindow) return 0;
  // The system counts in milliseconds: 5 seconds become 5000. Values up to 4294967 fit in a 32-bit
  // UINT. Setting an id that is already running replaces that timer.
  return ::SetTimer(NotifyWindow, timerId, seconds * 1000, nullptr);
}

BOOL CrynWinSocket::KillTimer(UINT_PTR timerId) {
  if (!NotifyWindow) return FALSE;
  return ::KillTimer(NotifyWindow, timerId);
}

int CrynWinSocket::Bind(const sockaddr* address, int length) { return ws::bind(SocketHandle, address, length); }

int CrynWinSocket::Receive(char* buffer, int length, int flags) {
  return ws::recv(SocketHandle, buffer, length, flags);
}

int CrynWinSocket::Send(const char* buffer, int length, int flags) {
  return ws::send(SocketHandle, buffer, length, flags);
}

int CrynWinSocket::Connect(const char* host, unsigned short port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ws::inet_addr(host);
  if (address.sin_addr.s_addr == INADDR_NONE) {
    hostent* entry = ws::gethostbyname(host);
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return SOCKET_ERROR;
    }
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    address.sin_addr.s_addr = ws::inet_addr(ws::inet_ntoa(first));
    if (address.sin_addr.s_addr == INADDR_NONE) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return SOCKET_ERROR;
    }
  }
  return ws::connect(SocketHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

LRESULT WINAPI CrynWinSocket::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CrynWinSocket*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (!IsWindow(window)) return 1;
  if (!self) return DefWindowProcA(window, message, wParam, lParam);

  switch (message) {
    case WM_SOCKET_REPLAY:
      if (!self->HoldNotifications) {
        // Events are posted in their old order rather than handled here, so they line up behind
        // messages already waiting. If holding starts again before they arrive, they are simply
        // queued once more.
        while (!self->HeldQueue.empty()) {
          HeldNotification held = self->HeldQueue.front();
          self->HeldQueue.pop_front();
          PostMessageA(held.Window, held.Message, held.wParam, held.lParam);
        }
      }
      return 1;
    case WM_SOCKET_NOTIFY: {
      // Only socket events are held; timers, completions and user messages still get through.
      if (self->HoldNotifications) {
        self->HeldQueue.push_back({window, WM_SOCKET_NOTIFY, wParam, lParam});
        return 1;
      }
      const int event = WSAGETSELECTEVENT(lParam);
      const int error = WSAGETSELECTERROR(lParam);
      // A handler may end the connection and destroy this object, so self is not touched after the
      // call. wParam is not checked, which lets the FD_CLOSE that CSSLSocket::Abort posts with
      // handle 0 reach OnClose.
      switch (event) {
        case FD_READ: self->OnReceive(error); break;
        case FD_WRITE: self->OnSend(error); break;
        case FD_ACCEPT: self->OnAccept(error); break;
        case FD_CONNECT: self->OnConnect(error); break;
        case FD_CLOSE: self->OnClose(error); break;
        default: break;  // FD_OOB, or several bits: nothing
      }
      return 1;
    }
    case WM_TIMER:
      self->OnTimer(wParam);
      return 1;
    case WM_SOCKET_COMPLETION:
      self->OnCompletion(wParam);
      return 1;
    default:
      if (message >= WM_SOCKET_USER_FIRST && message <= WM_SOCKET_USER_LAST) {
        self->OnUserMessage(message, wParam, lParam);
        return 1;
      }
      return DefWindowProcA(window, message, wParam, lParam);
  }
}
