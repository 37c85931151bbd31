// The notification socket: one TCP socket handle plus one hidden window that
// belongs to the thread that constructed the object. Network events, timer
// ticks and messages posted by other threads arrive at that window and are
// turned into calls of the virtual handlers below, on the owner thread.
#pragma once

#include "rynplat/win.h"
#include "rynplat/winsock.h"

#include <deque>

// Window messages of a socket window.
constexpr UINT WM_SOCKET_NOTIFY = WM_USER + 1;      // lParam: event | (error << 16)
constexpr UINT WM_SOCKET_REPLAY = WM_USER + 2;      // re-post the held notifications
constexpr UINT WM_SOCKET_COMPLETION = WM_USER + 3;  // a gateway worker finished; wParam to OnCompletion
constexpr UINT WM_SOCKET_USER_FIRST = WM_USER + 10;  // WM_USER+10..+20 go to OnUserMessage
constexpr UINT WM_SOCKET_USER_LAST = WM_USER + 20;

// Process-wide start-up state of the socket layer (SocketStartupLock itself
// lives with the load handlers, frame/Module.h).
extern LONG g_SocketRuntimeStarted;
extern HMODULE g_Ws2Module;
extern LPFN_GETADDRINFO g_GetAddrInfo;
extern LPFN_GETNAMEINFO g_GetNameInfo;
// Looked up with the other two so that a getaddrinfo result can be freed.
extern LPFN_FREEADDRINFO g_FreeAddrInfo;

// Undoes the start-up: frees "ws2_32.dll" and calls WSACleanup. Called at
// unload when g_SocketRuntimeStarted is set.
void SocketRuntimeCleanup();

// A notification kept while HoldNotifications is set.
struct HeldNotification {
  HWND Window;
  UINT Message;
  WPARAM wParam;
  LPARAM lParam;
};

class CrynWinSocket {
 public:
  // Runs the process-wide start-up once and creates the window on the
  // calling thread.
  CrynWinSocket();
  // Must run on the thread that constructed the object. Destroys the window
  // (its timers go with it), drops held notifications, closes SocketHandle
  // when it is not 0.
  virtual ~CrynWinSocket();

  // Handlers (virtual slots 1 to 8); empty here.
  virtual void OnReceive(int error);
  virtual void OnSend(int error);
  virtual void OnAccept(int error);
  virtual void OnConnect(int error);
  virtual void OnClose(int error);
  virtual void OnTimer(UINT_PTR timerId);
  virtual void OnCompletion(WPARAM wParam);
  virtual void OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // IPv4 connect to a dotted address or a host name (slot 9).
  virtual int Connect(const char* host, unsigned short port);
  // recv/send on SocketHandle (slots 10, 11): bytes, 0 at an orderly close
  // (Receive), or SOCKET_ERROR with the Winsock error.
  virtual int Receive(char* buffer, int length, int flags);
  virtual int Send(const char* buffer, int length, int flags);

  // WSAAsyncSelect(SocketHandle, NotifyWindow, WM_SOCKET_NOTIFY, events).
  int AsyncSelect(long events);
  // Window timer `timerId` on NotifyWindow ticking every `seconds` seconds.
  UINT_PTR SetTimer(UINT seconds, UINT_PTR timerId);
  BOOL KillTimer(UINT_PTR timerId);
  int Bind(const sockaddr* address, int length);

  // Direct entry for tests and hosts: handles a tick of timer `timerId` now,
  // exactly as a WM_TIMER from the window would.
  void TickTimer(UINT_PTR timerId) { WindowProc(NotifyWindow, WM_TIMER, timerId, 0); }

  static LRESULT WINAPI WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND NotifyWindow = nullptr;
  SOCKET SocketHandle = 0;
  // While set, WM_SOCKET_NOTIFY messages are kept in HeldQueue. Whoever
  // clears it posts WM_SOCKET_REPLAY to NotifyWindow when HeldQueue is not
  // empty.
  BOOL HoldNotifications = FALSE;
  std::deque<HeldNotification> HeldQueue;

 private:
  CrynWinSocket(const CrynWinSocket&) = delete;
  CrynWinSocket& operator=(const CrynWinSocket&) = delete;
  void CreateNotifyWindow();
};
