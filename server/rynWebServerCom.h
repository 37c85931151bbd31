// CrynWebServerCom: the object a host creates. It holds the configuration as
// properties, owns the users collection, the certificate object and the
// parsed server certificate and key, the listening socket and the session
// list, and is the source of the server's events.
//
// Threads: the host calls the members on its own thread; the thread that
// calls Start is the server's thread (the listening socket's window belongs
// to it) and must pump messages. Connection threads read the settings too, so
// the reference count is atomic and the text properties are copied and
// replaced under TextLock; numbers are single 16- or 32-bit values.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/winsock.h"
#include "rynwebcert_i.h"
#include "rynwebserver_i.h"
#include "server/DebugTrace.h"
#include "server/GateMutex.h"
#include "server/ServerEventsProxy.h"

class CWebUsers;
class CWebUser;
class CWebSessions;
struct CMarshalledEvent;
template <class T>
class CSimpleSSLSocket;

// Live server objects of the process; changed only with interlocked calls.
extern LONG g_ServerInstanceCount;
// The Language property, shared by every server object of the process.
extern LONG g_Language;

// The version text that the Version property gives and ServerName carries.
inline constexpr char kServerVersion[] = "1.6.4.346";

// Events that a connection thread posts to the server's thread with
// SafeThreads (wParam: the event object to signal; lParam: the user). The
// same numbers select the event when it is fired on the calling thread.
constexpr UINT WM_EVENT_USERDISCONNECTED = WM_USER + 11;
constexpr UINT WM_EVENT_REQUESTHEADERS = WM_USER + 12;
constexpr UINT WM_EVENT_REQUESTDONE = WM_USER + 13;
constexpr UINT WM_EVENT_RESPONSEDONE = WM_USER + 14;
constexpr UINT WM_EVENT_STATECHANGE = WM_USER + 15;
constexpr UINT WM_EVENT_RUNSCRIPT = WM_USER + 16;
constexpr UINT WM_EVENT_CGISTART = WM_USER + 17;
constexpr UINT WM_EVENT_CGISTOP = WM_USER + 18;
constexpr UINT WM_EVENT_USERAUTHENTICATE = WM_USER + 19;
constexpr UINT WM_EVENT_UPLOADFILENAME = WM_USER + 20;
// Stop called on another thread, posted to the server's thread in the same
// way (wParam: the event object to signal). The listening socket hands
// WM_USER+10 to WM_USER+20 to OnUserMessage; a connection's socket uses the
// same first number for its own queued calls.
constexpr UINT WM_SERVER_STOP = WM_USER + 10;

// The gate between connection threads and the server's destruction.
// Connection threads handle each message under a shared hold of Mutex (each
// user keeps the gate alive); the destruction takes it exclusively while it
// stops and clears ServerAlive, so it never frees the object under a
// connection thread that is using it, and a thread that let go of its hold
// for a while (to wait for a marshalled event, or to drop a reference that
// may be the last) learns on retaking it whether the server is still there.
// The lock prefers its writer: the destruction waits only for the messages
// being handled when it starts, however busy the connections are. See
// server/LIFETIME.md.
struct CServerGate {
  CGateMutex Mutex;
  bool ServerAlive = true;  // written under the exclusive hold, read under a shared one
};

class CrynWebServerCom : public ryn::ObjectRoot<ryn::AtomicCount>,
                         public ryn::DispatchImpl<CrynWebServerCom, IrynWebServerCom>,
                         public ryn::SupportErrorInfoImpl<&IID_IrynWebServerCom>,
                         public ryn::ConnectionPointContainerImpl,
                         public CProxy_IrynWebServerComEvents<CrynWebServerCom> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IrynWebServerCom, &IID_IrynWebServerCom>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>,
                                        ryn::Entry<IConnectionPointContainer, &IID_IConnectionPointContainer>>;
  using ListeningSocketType = CSimpleSSLSocket<CrynWebServerCom>;

  CrynWebServerCom();
  ~CrynWebServerCom();
  HRESULT FinalConstruct();

  // IrynWebServerCom, in interface order.
  HRESULT STDMETHODCALLTYPE get_Port(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Port(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Timeout(SHORT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Timeout(SHORT newVal) override;
  HRESULT STDMETHODCALLTYPE get_MyHostname(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MyHostname(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_MyIP(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MyIP(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_BindIP(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BindIP(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Version(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Version(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Activated(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Users(IWebUsers** pVal) override;
  HRESULT STDMETHODCALLTYPE get_SessionTimeout(SHORT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_SessionTimeout(SHORT newVal) override;
  HRESULT STDMETHODCALLTYPE get_ServerName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ServerName(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_DocumentRoot(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DocumentRoot(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_DebugFile(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DebugFile(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Notification(IrynWebNotify** pVal) override;
  HRESULT STDMETHODCALLTYPE putref_Notification(IrynWebNotify* newVal) override;
  HRESULT STDMETHODCALLTYPE get_Secure(SecureProtocols* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Secure(SecureProtocols newVal) override;
  HRESULT STDMETHODCALLTYPE get_Certificate(IDispatch** pVal) override;
  HRESULT STDMETHODCALLTYPE putref_Certificate(IDispatch* newVal) override;
  HRESULT STDMETHODCALLTYPE Start() override;
  // On a thread other than the server's, a listening server is stopped by
  // the server's thread (the listening socket's window and timer belong to
  // it) while the caller waits.
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE About() override;
  HRESULT STDMETHODCALLTYPE get_ISAPI(IISAPIExtensions** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Tag(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE get_Threads(ThreadTypes* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Threads(ThreadTypes newVal) override;
  HRESULT STDMETHODCALLTYPE get_Authentication(WebAuthentications* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Authentication(WebAuthentications newVal) override;
  HRESULT STDMETHODCALLTYPE get_AuthenticationType(WebAuthenticationTypes* pVal) override;
  HRESULT STDMETHODCALLTYPE put_AuthenticationType(WebAuthenticationTypes newVal) override;
  HRESULT STDMETHODCALLTYPE get_Language(LanguageEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Language(LanguageEnum newVal) override;
  HRESULT STDMETHODCALLTYPE get_AllowBrowsing(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_AllowBrowsing(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_Compression(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Compression(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_UseIPv6(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_UseIPv6(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_LocalCertBag(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_LocalCertBag(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Encryption(EncryptionsEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Encryption(EncryptionsEnum newVal) override;
  HRESULT STDMETHODCALLTYPE put_Certificate(IDispatch* newVal) override;
  HRESULT STDMETHODCALLTYPE get_SSLCipherList(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_SSLCipherList(BSTR newVal) override;

  // ---- internal operations of the other parts ----

  // Appends one block of a connection's traffic to the DebugFile trace, with
  // credentials masked; `mask` is the state of that connection and direction.
  void WriteDebugFile(CDebugTraceMask& mask, const void* data, int count);

  // Reads the certificate and key from the Certificate object into
  // ServerX509 and ServerPrivateKey.
  HRESULT LoadCertificate();
  // The server certificate and key with one reference each for the caller
  // (either may be null), taken under TextLock: connection threads read them
  // while the host may load new ones with a later Start.
  void CopyServerCredentials(X509** certificate, EVP_PKEY** key) const;

  // Handlers of the listening socket. Each holds a reference of its own for
  // its whole run, taken only while the count is above zero: a server whose
  // last reference went elsewhere accepts and ages nothing more.
  void OnAccept(int error, ListeningSocketType* socket);
  void OnTimer(UINT_PTR id, ListeningSocketType* socket);
  // Fires the user event that `message` selects (WM_EVENT_...) and gives the
  // user's EventResult. With an event handle in wParam it is a marshalled
  // event posted by DeliverUserEvent: fired only while its poster still
  // waits, then signalled. Without one, lParam is the user and the event is
  // fired from the user's event fields on the calling thread.
  int OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Event operations: 1 to go on, 0 when the server (or the user) went away
  // during the event or a marshalled event was not delivered in time. A
  // caller that gets 0 abandons its step and uses its server pointer no more.
  int NotifyUserConnected(CWebUser* user, WebActions* action);
  int NotifyUserDisconnected(CWebUser* user);
  int NotifyRequestHeaders(CWebUser* user);
  int NotifyRequestDone(CWebUser* user);
  int NotifyResponseDone(CWebUser* user);
  int NotifyStateChange(CWebUser* user, StatesEnum oldState);
  int NotifyRunScript(CWebUser* user, BSTR scriptData, BSTR* responseData);
  int NotifyCGIStart(CWebUser* user, BSTR fullPath, IWebHeaders* environment);
  int NotifyCGIStop(CWebUser* user, VARIANT_BOOL success);
  int NotifyUserAuthenticate(CWebUser* user, WebAuthenticationTypes authType, WebActions* action);
  int NotifyUploadFilename(CWebUser* user);
  int NotifySessionExpire(IWebSessions* sessions);

  // Fires one of the ten user events inline, or with SafeThreads from a
  // connection thread posts it to the server's thread and waits up to
  // Timeout seconds for it.
  int DeliverUserEvent(CWebUser* user, UINT message);

  // The session list (any thread; each takes SessionListLock and runs no
  // host code under it).
  // Lists the session with a reference of the list's; a listed one only has
  // its idle count reset.
  void AddSession(CWebSessions* session);
  // Takes the first session with this identifier off the list and releases it.
  void RemoveSession(const char* id);
  // The first listed session with this identifier, with a reference for the
  // caller and its idle count reset; null when none has it.
  CWebSessions* FindSession(const char* id);
  // Resets the idle count of a session that a connection keeps using.
  void TouchSession(CWebSessions* session);

  // Copies of the text settings, taken under TextLock (any thread).
  CBstrString CopyDocumentRoot() const;
  CBstrString CopyServerName() const;
  CBstrString CopyDebugFile() const;
  CBstrString CopyLocalCertBag() const;
  CBstrString CopySSLCipherList() const;
  bool HasDebugFile() const { return m_hasDebugFile.load(std::memory_order_relaxed); }

  // ---- fields, in declaration order ----
  LONG Port = 80;
  SHORT Timeout = 120;
  SHORT SessionTimeout = 600;
  CBstrString MyIP;
  CBstrString MyHostname;
  CBstrString DebugFile;
  CBstrString BindIP;
  CBstrString ServerName;
  CBstrString DocumentRoot;
  LONG Activated = 0;
  LONG UseIPv6 = 0;
  LONG Compression = 1;
  IrynWebNotify* Notification = nullptr;
  VARIANT Tag;
  LONG Secure = ProtNoSSL;
  ICertificate* Certificate = nullptr;
  CBstrString LocalCertBag;
  CBstrString SSLCipherList;
  CWebUsers* Users = nullptr;  // one reference; the list has its own lock
  // Made at the first read; read by gateway runs on connection threads.
  std::atomic<IISAPIExtensions*> ISAPI{nullptr};
  ListeningSocketType* ListeningSocket = nullptr;
  X509* ServerX509 = nullptr;
  EVP_PKEY* ServerPrivateKey = nullptr;
  std::vector<CWebSessions*> SessionList;  // one reference each; guarded by SessionListLock
  LONG Threads = NoThreads;
  DWORD MainThreadId = 0;
  LONG Authentication = AuthOptional;
  LONG AuthenticationType = AuthNone;
  LONG AllowBrowsing = 0;
  LONG Encryption = encAny;
  // Changes with every Start and Stop, so that the accept path notices a
  // host that stopped (and perhaps restarted) the server inside an event.
  uint32_t ListenGeneration = 0;
  // See CServerGate. No connection thread may drop the last reference while
  // it holds the gate: the event delivery lets go of it around such drops.
  std::shared_ptr<CServerGate> ConnectionGate;
  std::mutex SessionListLock;

 private:
  HRESULT GetText(const CBstrString& field, BSTR* pVal) const;
  HRESULT PutText(CBstrString& field, BSTR newVal);
  void CloseListeningSocket();
  // Stop's work, on the server's thread.
  void StopHere();
  // Posts Stop to the server's thread and waits until it ran there (or the
  // listening socket closed first); false when there is no listening socket
  // to post to.
  bool StopOnServersThread();
  static void DenyUser(CWebUser* user, SOCKET accepted);
  // Replaces ServerX509 and ServerPrivateKey under TextLock and frees the
  // previous values that are not kept.
  void ReplaceServerCredentials(X509* certificate, EVP_PKEY* key);

  // Marshalled events: posted only while EventWindow (the listening socket's
  // window) is set, and each stays in PendingEvents until the server's
  // thread takes it or the listening socket closes; both under EventRelayLock.
  bool PostMarshalledEvent(const std::shared_ptr<CMarshalledEvent>& event, CWebUser* user);
  std::shared_ptr<CMarshalledEvent> TakeMarshalledEvent(UINT message, HANDLE done);
  void CancelMarshalledEvents();
  // Fires a user event with the given arguments under references to the
  // server and the user, sets *result (1 while anyone else still holds the
  // server), signals `done` when given, and releases; 0 when a release
  // destroyed its object.
  struct UserEventArgs;
  int RunUserEvent(UINT message, CWebUser* user, const UserEventArgs& args, LONG* result, HANDLE done = nullptr);
  // A reference for an event, unless the count has already reached zero and
  // the object is being destroyed.
  bool AddRefUnlessDying();
  // Whether anyone holds the server besides `own` references of the caller's.
  bool HeldBeyond(ULONG own);
  // Such a reference for a scope. Held() tells whether one was taken; the
  // release at the end (or an earlier Release) may destroy the server.
  class CEventReference {
   public:
    explicit CEventReference(CrynWebServerCom* server) : m_server(server->AddRefUnlessDying() ? server : nullptr) {}
    ~CEventReference() { Release(); }
    CEventReference(const CEventReference&) = delete;
    CEventReference& operator=(const CEventReference&) = delete;
    bool Held() const { return m_server != nullptr; }
    // Lets go now: true while the server lives on.
    bool Release() {
      CrynWebServerCom* server = m_server;
      m_server = nullptr;
      return server && server->ReleaseObject() != 0;
    }

   private:
    CrynWebServerCom* m_server;
  };
  void FireUserEvent(UINT message, CWebUser* user, const UserEventArgs& args);

  std::mutex EventRelayLock;
  HWND EventWindow = nullptr;
  std::vector<std::shared_ptr<CMarshalledEvent>> PendingEvents;

  // Guards the text fields and Notification against readers on other threads.
  mutable std::mutex TextLock;
  std::atomic<bool> m_hasDebugFile{false};
};
