// The server object: construction, destruction, the properties, the cipher
// list, the certificate property and the debug trace. Listening, accepting
// and stopping are in ServerListener.cpp, the events in ServerEvents.cpp.
#include "server/rynWebServerCom.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "common/ComException.h"
#include "common/ErrorTable.h"
#include "common/Properties.h"
#include "engine/WebUser.h"
#include "frame/ClassTable.h"
#include "gateway/ISAPIExtensions.h"
#include "objects/WebSessions.h"
#include "rynplat/crt.h"
#include "server/WebUsers.h"
#include "transport/TlsMethods.h"
#include "transport/rynWinSocket.h"

RYN_OBJECT_ENTRY(kRowServer, CrynWebServerCom);

LONG g_ServerInstanceCount = 0;
LONG g_Language = 0;

namespace {

constexpr char kServerNamePrefix[] = "Tarvolex! rynWebServer, version ";

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

CrynWebServerCom::CrynWebServerCom()
    : ryn::ConnectionPointContainerImpl({&DIID__IrynWebServerComEvents}),
      ConnectionGate(std::make_shared<CServerGate>()) {
  VariantInit(&Tag);
  g_Language = static_cast<LONG>(GetUserDefaultLCID());

  {
    // The first socket object of the process starts the socket layer, which
    // the host-name lookups need.
    CrynWinSocket startup;
    char name[1024];
    if (ws::gethostname(name, sizeof name) == 0) {
      name[sizeof name - 1] = 0;
      MyHostname = name;
      if (hostent* host = ws::gethostbyname(name)) {
        if (host->h_addrtype == AF_INET && host->h_addr_list && host->h_addr_list[0]) {
          in_addr address;
          std::memcpy(&address, host->h_addr_list[0], sizeof address);
          MyIP = ws::inet_ntoa(address);
        }
      }
    }
  }

  ServerName = (std::string(kServerNamePrefix) + kServerVersion).c_str();
  InterlockedIncrement(&g_ServerInstanceCount);

  // Done when the component loaded already; repeating it is harmless.
  ryn::tls::InitializeLibrary();

  MainThreadId = GetCurrentThreadId();
}

HRESULT CrynWebServerCom::FinalConstruct() { return ryn::CreateObject(&Users); }

CrynWebServerCom::~CrynWebServerCom() {
  VariantClear(&Tag);
  {
    // Waits for the messages that connection threads are handling now (and
    // holds off the ones that come later); the users that Stop lets go reach
    // this object no more.
    std::unique_lock<CGateMutex> gate(ConnectionGate->Mutex);
    ConnectionGate->ServerAlive = false;
    if (Activated) Stop();
  }

  if (Users) {
    // Stop emptied the list; the host may keep the collection.
    CWebUsers* users = Users;
    Users = nullptr;
    users->ReleaseObject();
  }
  if (Certificate) Certificate->Release();
  if (IISAPIExtensions* isapi = ISAPI.exchange(nullptr)) isapi->Release();
  if (Notification) Notification->Release();
  Certificate = nullptr;
  Notification = nullptr;

  if (ServerX509) X509_free(ServerX509);
  if (ServerPrivateKey) EVP_PKEY_free(ServerPrivateKey);
  ServerX509 = nullptr;
  ServerPrivateKey = nullptr;

  // The library's tables stay for the life of the process: after a full
  // clean-up no later server object could use TLS. Only the error queue of
  // this thread is left clean.
  if (InterlockedDecrement(&g_ServerInstanceCount) == 0) {
    ERR_clear_error();
    // The connection threads that Stop asked to end finish first: a host
    // that ends its process after the last release must not end it under
    // them.
    WaitForConnectionThreads(5000);
  }

  std::vector<CWebSessions*> sessions;
  {
    std::lock_guard<std::mutex> lock(SessionListLock);
    sessions.swap(SessionList);
  }
  for (CWebSessions* session : sessions) session->ReleaseObject();
}

// ---------------------------------------------------------------------------
// Property helpers

HRESULT CrynWebServerCom::GetText(const CBstrString& field, BSTR* pVal) const {
  if (!pVal) return S_OK;
  try {
    std::lock_guard<std::mutex> lock(TextLock);
    *pVal = field.Copy();
  } catch (const CComException& e) {
    return e.hr;
  }
  return S_OK;
}

HRESULT CrynWebServerCom::PutText(CBstrString& field, BSTR newVal) {
  try {
    CBstrString value(static_cast<const OLECHAR*>(newVal));  // up to the first NUL
    std::lock_guard<std::mutex> lock(TextLock);
    std::swap(field.Bstr, value.Bstr);
    std::swap(field.NarrowCopy, value.NarrowCopy);
  } catch (const CComException& e) {
    return e.hr;
  }
  return S_OK;
}

namespace {
CBstrString CopyUnder(std::mutex& lock, const CBstrString& field) {
  std::lock_guard<std::mutex> guard(lock);
  return CBstrString(field);
}
}  // namespace

CBstrString CrynWebServerCom::CopyDocumentRoot() const { return CopyUnder(TextLock, DocumentRoot); }
CBstrString CrynWebServerCom::CopyServerName() const { return CopyUnder(TextLock, ServerName); }
CBstrString CrynWebServerCom::CopyDebugFile() const { return CopyUnder(TextLock, DebugFile); }
CBstrString CrynWebServerCom::CopyLocalCertBag() const { return CopyUnder(TextLock, LocalCertBag); }
CBstrString CrynWebServerCom::CopySSLCipherList() const { return CopyUnder(TextLock, SSLCipherList); }

// ---------------------------------------------------------------------------
// IrynWebServerCom

HRESULT CrynWebServerCom::get_Port(LONG* pVal) { return GetValueProperty(Port, pVal); }
HRESULT CrynWebServerCom::put_Port(LONG newVal) { return PutValueProperty(Port, newVal); }
HRESULT CrynWebServerCom::get_Timeout(SHORT* pVal) { return GetValueProperty(Timeout, pVal); }
HRESULT CrynWebServerCom::put_Timeout(SHORT newVal) { return PutValueProperty(Timeout, newVal); }
HRESULT CrynWebServerCom::get_MyHostname(BSTR* pVal) { return GetText(MyHostname, pVal); }
HRESULT CrynWebServerCom::put_MyHostname(BSTR newVal) { return PutText(MyHostname, newVal); }
HRESULT CrynWebServerCom::get_MyIP(BSTR* pVal) { return GetText(MyIP, pVal); }
HRESULT CrynWebServerCom::put_MyIP(BSTR newVal) { return PutText(MyIP, newVal); }
HRESULT CrynWebServerCom::get_BindIP(BSTR* pVal) { return GetText(BindIP, pVal); }
HRESULT CrynWebServerCom::put_BindIP(BSTR newVal) { return PutText(BindIP, newVal); }

HRESULT CrynWebServerCom::get_Version(BSTR* pVal) {
  if (!pVal) return S_OK;
  try {
    *pVal = CBstrString(kServerVersion).Detach();
  } catch (const CComException& e) {
    return e.hr;
  }
  return S_OK;
}
// The version is fixed; the put is accepted and changes nothing.
HRESULT CrynWebServerCom::put_Version(BSTR) { return S_OK; }

HRESULT CrynWebServerCom::get_Activated(VARIANT_BOOL* pVal) { return GetBoolProperty(Activated, pVal); }

HRESULT CrynWebServerCom::get_Users(IWebUsers** pVal) {
  if (!pVal) return S_OK;
  *pVal = Users;
  if (Users) Users->AddRefObject();
  return S_OK;
}

HRESULT CrynWebServerCom::get_SessionTimeout(SHORT* pVal) { return GetValueProperty(SessionTimeout, pVal); }
HRESULT CrynWebServerCom::put_SessionTimeout(SHORT newVal) { return PutValueProperty(SessionTimeout, newVal); }

HRESULT CrynWebServerCom::get_ServerName(BSTR* pVal) { return GetText(ServerName, pVal); }
// ServerName keeps the name made at construction, as Version does.
HRESULT CrynWebServerCom::put_ServerName(BSTR) { return S_OK; }

HRESULT CrynWebServerCom::get_DocumentRoot(BSTR* pVal) { return GetText(DocumentRoot, pVal); }
HRESULT CrynWebServerCom::put_DocumentRoot(BSTR newVal) { return PutText(DocumentRoot, newVal); }

HRESULT CrynWebServerCom::get_DebugFile(BSTR* pVal) { return GetText(DebugFile, pVal); }
HRESULT CrynWebServerCom::put_DebugFile(BSTR newVal) {
  HRESULT hr = PutText(DebugFile, newVal);
  std::lock_guard<std::mutex> lock(TextLock);
  m_hasDebugFile.store(!DebugFile.IsEmpty(), std::memory_order_relaxed);
  return hr;
}

HRESULT CrynWebServerCom::get_Notification(IrynWebNotify** pVal) {
  if (!pVal) return S_OK;
  std::lock_guard<std::mutex> lock(TextLock);
  *pVal = Notification;
  if (Notification) Notification->AddRef();
  return S_OK;
}

HRESULT CrynWebServerCom::putref_Notification(IrynWebNotify* newVal) {
  if (newVal) newVal->AddRef();
  IrynWebNotify* previous;
  {
    std::lock_guard<std::mutex> lock(TextLock);
    previous = Notification;
    Notification = newVal;
  }
  if (previous) previous->Release();  // outside the lock: it may run host code
  return S_OK;
}

HRESULT CrynWebServerCom::get_Secure(SecureProtocols* pVal) { return GetValueProperty(Secure, pVal); }
HRESULT CrynWebServerCom::put_Secure(SecureProtocols newVal) {
  Secure = newVal;
  Port = newVal != ProtNoSSL ? 443 : 80;
  return S_OK;
}

HRESULT CrynWebServerCom::get_Certificate(IDispatch** pVal) {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  if (!Certificate) return S_OK;
  return Certificate->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
}

HRESULT CrynWebServerCom::putref_Certificate(IDispatch* newVal) {
  if (Certificate) {
    ICertificate* previous = Certificate;
    Certificate = nullptr;
    previous->Release();
  }
  if (!newVal) return S_OK;
  ICertificate* certificate = nullptr;
  HRESULT hr = newVal->QueryInterface(IID_ICertificate, reinterpret_cast<void**>(&certificate));
  if (SUCCEEDED(hr) && certificate) {
    Certificate = certificate;
    return S_OK;
  }
  if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
  // Secure and Port stay as they were: Start then refuses to listen without
  // a certificate instead of serving clear text on the secure port.
  ryn::ReportError(CLSID_rynWebServerCom, 30004);
  return hr;
}

HRESULT CrynWebServerCom::put_Certificate(IDispatch* newVal) { return putref_Certificate(newVal); }

HRESULT CrynWebServerCom::About() { return S_OK; }

// The extension collection is made at the first read and kept for the
// server's lifetime (the destructor releases the server's reference).
HRESULT CrynWebServerCom::get_ISAPI(IISAPIExtensions** pVal) {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  IISAPIExtensions* isapi = ISAPI.load();
  if (!isapi) {
    CISAPIExtensions* collection = nullptr;
    const HRESULT hr = ryn::CreateObject(&collection);
    if (FAILED(hr)) return hr;
    // Two first reads at once keep the one collection that came first.
    isapi = collection;
    IISAPIExtensions* expected = nullptr;
    if (!ISAPI.compare_exchange_strong(expected, isapi)) {
      collection->ReleaseObject();
      isapi = expected;
    }
  }
  isapi->AddRef();
  *pVal = isapi;
  return S_OK;
}

HRESULT CrynWebServerCom::get_Tag(VARIANT* pVal) { return GetVariantProperty(Tag, pVal); }

HRESULT CrynWebServerCom::put_Tag(VARIANT newVal) { return PutVariantProperty(Tag, newVal); }

HRESULT CrynWebServerCom::get_Threads(ThreadTypes* pVal) { return GetValueProperty(Threads, pVal); }
HRESULT CrynWebServerCom::put_Threads(ThreadTypes newVal) { return PutValueProperty(Threads, newVal); }
HRESULT CrynWebServerCom::get_Authentication(WebAuthentications* pVal) {
  return GetValueProperty(Authentication, pVal);
}
HRESULT CrynWebServerCom::put_Authentication(WebAuthentications newVal) {
  return PutValueProperty(Authentication, newVal);
}
HRESULT CrynWebServerCom::get_AuthenticationType(WebAuthenticationTypes* pVal) {
  return GetValueProperty(AuthenticationType, pVal);
}
HRESULT CrynWebServerCom::put_AuthenticationType(WebAuthenticationTypes newVal) {
  return PutValueProperty(AuthenticationType, newVal);
}
HRESULT CrynWebServerCom::get_Language(LanguageEnum* pVal) { return GetValueProperty(g_Language, pVal); }
HRESULT CrynWebServerCom::put_Language(LanguageEnum newVal) { return PutValueProperty(g_Language, newVal); }
HRESULT CrynWebServerCom::get_AllowBrowsing(VARIANT_BOOL* pVal) { return GetBoolProperty(AllowBrowsing, pVal); }
HRESULT CrynWebServerCom::put_AllowBrowsing(VARIANT_BOOL newVal) { return PutBoolProperty(AllowBrowsing, newVal); }
HRESULT CrynWebServerCom::get_Compression(VARIANT_BOOL* pVal) { return GetBoolProperty(Compression, pVal); }
HRESULT CrynWebServerCom::put_Compression(VARIANT_BOOL newVal) { return PutBoolProperty(Compression, newVal); }
HRESULT CrynWebServerCom::get_UseIPv6(VARIANT_BOOL* pVal) { return GetBoolProperty(UseIPv6, pVal); }
HRESULT CrynWebServerCom::put_UseIPv6(VARIANT_BOOL newVal) { return PutBoolProperty(UseIPv6, newVal); }
HRESULT CrynWebServerCom::get_LocalCertBag(BSTR* pVal) { return GetText(LocalCertBag, pVal); }
HRESULT CrynWebServerCom::put_LocalCertBag(BSTR newVal) { return PutText(LocalCertBag, newVal); }
HRESULT CrynWebServerCom::get_Encryption(EncryptionsEnum* pVal) { return GetValueProperty(Encryption, pVal); }
HRESULT CrynWebServerCom::put_Encryption(EncryptionsEnum newVal) { return PutValueProperty(Encryption, newVal); }

HRESULT CrynWebServerCom::get_SSLCipherList(BSTR* pVal) {
  if (!pVal) return S_OK;
  bool empty;
  {
    std::lock_guard<std::mutex> lock(TextLock);
    empty = SSLCipherList.IsEmpty();
  }
  if (empty) {
    // The names a connection under the current protocol row offers with the
    // library's default list, joined with ":"; empty when the row makes no
    // context. Built outside the lock, stored unless a put came first.
    std::string joined = ryn::tls::DefaultCipherList(Secure);
    try {
      CBstrString list(joined.c_str());
      std::lock_guard<std::mutex> lock(TextLock);
      if (SSLCipherList.IsEmpty()) std::swap(SSLCipherList.Bstr, list.Bstr);
    } catch (const CComException& e) {
      return e.hr;
    }
  }
  return GetText(SSLCipherList, pVal);
}

HRESULT CrynWebServerCom::put_SSLCipherList(BSTR newVal) { return PutText(SSLCipherList, newVal); }

// ---------------------------------------------------------------------------
// Debug trace

void CrynWebServerCom::WriteDebugFile(CDebugTraceMask& mask, const void* data, int count) {
  if (count <= 0 || !data) return;
  try {
    std::string block(static_cast<const char*>(data), static_cast<size_t>(count));
    // The mask runs over every block, also when the file cannot be opened,
    // so that its view of the connection's lines stays in step.
    mask.Apply(block.data(), block.size());

    CBstrString name = CopyDebugFile();
    if (name.IsEmpty()) return;
    // Appended, created owner-only; descriptors of ours are close-on-exec.
    int fd = _open(name.ToAnsi(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return;
    _write(fd, block.data(), static_cast<unsigned int>(block.size()));
    _close(fd);
  } catch (...) {
    // The trace is best effort: a block that cannot be copied is not written.
  }
}
