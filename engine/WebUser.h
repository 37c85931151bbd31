// CWebUser: one client connection. The accept path of the server makes one
// for every accepted TCP connection; it lives until the connection is closed
// and the last reference is released.
//
// What is here: the fields the accept path sets, the connection's start on
// its socket (on the server's thread with NoThreads, else on a thread of its
// own with a message loop), the one-second tick with the idle limit, Close,
// and the simple IWebUser properties. The request and response work (the
// engine proper) builds on this class.
//
// Threads and references. With a connection thread, the thread holds a
// reference of its own from its creation to its very end, so the object
// outlives every use by its thread; the thread deletes the socket object,
// whose window belongs to it. Other threads reach the connection only through
// atomics (QuitRequested, AcceptedSocket, ConnectionWindow) and posts to the
// socket's window. The connection's own reference (taken by the accept path,
// held by the users list) is released exactly once: by Close, by the ending
// thread when Close left it to the thread, or by the server's Stop.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/winsock.h"
#include "rynwebserver_i.h"
#include "server/DebugTrace.h"
#include "transport/SSLSocket.h"

class CrynWebServerCom;
class CWebRequest;
struct CServerGate;

class CWebUser : public ryn::ObjectRoot<ryn::AtomicCount>,
                 public ryn::DispatchImpl<CWebUser, IWebUserNotImpl>,
                 public ryn::SupportErrorInfoImpl<&IID_IWebUser> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebUser, &IID_IWebUser>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
  // The connection's socket, for plain and TLS connections alike. Its
  // handlers reach us with the send-queue part of it.
  using SocketType = CSSLSocket<CWebUser>;
  using BaseSocket = CSimpleSSLSocket<CWebUser>;

  CWebUser();
  ~CWebUser();

  // IWebUser (the members not listed here come with the engine).
  HRESULT STDMETHODCALLTYPE get_RemoteIP(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RemoteIP(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_RemotePort(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RemotePort(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_BytesUpload(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BytesUpload(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_BytesDownload(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BytesDownload(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Tag(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE get_TimeConnected(DATE* pVal) override;
  HRESULT STDMETHODCALLTYPE put_TimeConnected(DATE newVal) override;
  HRESULT STDMETHODCALLTYPE get_State(StatesEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE get_StateText(VARIANT StateNum, BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE get_DocumentRoot(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DocumentRoot(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Login(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Login(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Password(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Password(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Domain(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Domain(BSTR newVal) override;

  // Ends the connection: leaves the users list, fires UserDisconnected, ends
  // the connection thread (waiting for it when `wait` and the caller is
  // another thread), closes the socket and releases the connection's
  // reference. E_FAIL without a server or when the user is no longer listed.
  virtual HRESULT Close(BOOL wait);

  // Sets State and announces a change; false when the announcement found the
  // server gone (Server is then cleared).
  bool SetState(StatesEnum state);

  // Starts serving the connection on the calling thread: the socket object
  // (and so its window) is made here; with a secure server the socket gets
  // the server's certificate and key and starts its TLS handshake.
  void OnAccept(int error, BaseSocket* socket);
  // Entry of a connection thread; the argument carries the thread's own
  // reference to the user.
  static DWORD WINAPI ConnectionThreadProc(LPVOID user);

  // Called by the server's Stop on its thread: closes the connection's socket
  // handle and asks the connection thread to end. No events, no list change.
  void DropConnection();

  // Socket callbacks.
  void OnReceive(int error, BaseSocket* socket);
  bool ResumeSend(int error, BaseSocket* socket);
  void OnConnect(int error, BaseSocket* socket) {}
  void OnClose(int error, BaseSocket* socket);
  void OnTimer(UINT_PTR id, BaseSocket* socket);
  void OnCGIDone(WPARAM wParam, BaseSocket* socket) {}

  // ---- fields ----
  LONG BytesDownload = 0;
  LONG BytesUpload = 0;
  LONG RemotePort = 0;
  CBstrString RemoteIP;
  CBstrString DocumentRoot;
  CBstrString Login;
  CBstrString Password;
  CBstrString Domain;
  DATE TimeConnected = 0;
  LONG IdleSeconds = 0;
  LONG State = Disconnected;
  LONG MaxTransferRate = 0;
  LONG SendAllowance = 0;
  LONG ReceiveAllowance = 0;
  LONG Threads = NoThreads;
  // Back pointer, no reference; cleared when the server lets the user go.
  std::atomic<CrynWebServerCom*> Server{nullptr};
  // The server's ConnectionGate: a connection thread handles each message
  // under a shared hold of it, so the server is not destroyed meanwhile.
  std::shared_ptr<CServerGate> ServerGate;
  // The connection thread's hold of ServerGate, used only by that thread:
  // event delivery lets go of it while it waits for the server's thread.
  std::shared_lock<std::shared_mutex>* GateHold = nullptr;
  VARIANT Tag;
  // The accepted connection. Whoever closes it swaps in INVALID_SOCKET, so
  // the handle is closed once (a stale handle only answers 10038).
  std::atomic<SOCKET> AcceptedSocket{INVALID_SOCKET};
  HANDLE ConnectionThread = nullptr;  // closed by the destructor
  std::atomic<DWORD> ConnectionThreadId{0};
  std::atomic<bool> ThreadReleasesUser{false};
  std::atomic<bool> ThreadRunning{false};
  std::atomic<bool> QuitRequested{false};
  // Arguments of the event being delivered, set by the server's Notify
  // operations; borrowed values, valid only during that event.
  LONG EventOldState = 0;
  BSTR EventText = nullptr;
  BSTR* EventResponseData = nullptr;
  IWebHeaders* EventEnvironment = nullptr;
  LONG EventAuthType = 0;
  WebActions* EventAction = nullptr;
  SHORT EventSuccess = 0;
  // Outcome of the last delivery: 1 to go on, 0 when the server went away.
  LONG EventResult = 1;
  // The current request, one reference owned (set by the engine); the
  // UploadFilename event names the last part of its uploads.
  CWebRequest* Request = nullptr;
  // Owned by the thread that serves the connection.
  SocketType* ConnectionSocket = nullptr;
  // The socket's window, for posts from other threads.
  std::atomic<HWND> ConnectionWindow{nullptr};
  // Credential masking of the debug trace, per direction.
  CDebugTraceMask DebugReceived;
  CDebugTraceMask DebugSent;

 private:
  void RequestThreadEnd();
  void EndConnectionThread();
  void DeleteConnectionSocket();
};
