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
#include <shared_mutex>
#include <vector>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/winsock.h"
#include "rynwebcert_i.h"
#include "rynwebserver_i.h"
#include "server/DebugTrace.h"

class CWebUsers;
class CWebUser;
template <class T>
class CSimpleSSLSocket;

// Live server objects of the process; changed only with interlocked calls.
extern LONG g_ServerInstanceCount;
// The Language property, shared by every server object of the process.
extern LONG g_Language;

// The version text that the Version property gives and ServerName carries.
inline constexpr char kServerVersion[] = "1.6.4.346";

class CrynWebServerCom : public ryn::ObjectRoot<ryn::AtomicCount>,
                         public ryn::DispatchImpl<CrynWebServerCom, IrynWebServerCom>,
                         public ryn::SupportErrorInfoImpl<&IID_IrynWebServerCom>,
                         public ryn::ConnectionPointContainerImpl {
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

  // Handlers of the listening socket.
  void OnAccept(int error, ListeningSocketType* socket);
  void OnTimer(UINT_PTR id, ListeningSocketType* socket);
  void OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Event operations: 1 to go on, 0 when the server went away meanwhile.
  int NotifyUserConnected(CWebUser* user, WebActions* action);
  int NotifyUserDisconnected(CWebUser* user);
  int NotifyStateChange(CWebUser* user, StatesEnum oldState);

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
  CWebUsers* Users = nullptr;
  IISAPIExtensions* ISAPI = nullptr;
  ListeningSocketType* ListeningSocket = nullptr;
  X509* ServerX509 = nullptr;
  EVP_PKEY* ServerPrivateKey = nullptr;
  std::vector<IWebSessions*> SessionList;  // each a CWebSessions with one reference
  LONG Threads = NoThreads;
  DWORD MainThreadId = 0;
  CRITICAL_SECTION UsersLock;
  LONG Authentication = AuthOptional;
  LONG AuthenticationType = AuthNone;
  LONG AllowBrowsing = 0;
  LONG Encryption = encAny;
  // Changes with every Start and Stop, so that the accept path notices a
  // host that stopped (and perhaps restarted) the server inside an event.
  uint32_t ListenGeneration = 0;
  // Connection threads handle each message under a shared hold of this gate
  // (each user keeps the gate alive); the destruction takes it exclusively
  // while it stops, so it never frees the object under a connection thread
  // that is using it, and later messages find the users' Server cleared.
  // So no connection thread may drop the last reference while it holds it.
  std::shared_ptr<std::shared_mutex> ConnectionGate;

 private:
  HRESULT GetText(const CBstrString& field, BSTR* pVal) const;
  HRESULT PutText(CBstrString& field, BSTR newVal);
  void CloseListeningSocket();
  static void DenyUser(CWebUser* user, SOCKET accepted);
  // Replaces ServerX509 and ServerPrivateKey under TextLock and frees the
  // previous values that are not kept.
  void ReplaceServerCredentials(X509* certificate, EVP_PKEY* key);

  // Guards the text fields and Notification against readers on other threads.
  mutable std::mutex TextLock;
  std::atomic<bool> m_hasDebugFile{false};
};
