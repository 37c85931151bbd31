// Listening, accepting and stopping: Start, LoadCertificate, the accept path
// and Stop of the server object.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/ComException.h"
#include "common/ErrorTable.h"
#include "engine/WebUser.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"
#include "transport/Certificates.h"
#include "transport/SimpleSSLSocket.h"

namespace {

constexpr long kListenEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;  // 0x2B
// The system's own limit (the kernel caps it at net.core.somaxconn): with a
// short queue a burst of clients against a server's thread that is busy
// elsewhere loses SYNs, and each loss costs a client a retransmit of a
// second or more.
constexpr int kBacklog = SOMAXCONN;
constexpr UINT_PTR kSessionTimer = 1;

// A text that carries key material, wiped on every way out of its scope.
struct SecretText {
  CBstrString Text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Text.Wipe(); }
};

}  // namespace

HRESULT CrynWebServerCom::Start() {
  if (Activated) return S_OK;

  if (Secure != ProtNoSSL) {
    if (!Certificate) return ryn::ReportError(CLSID_rynWebServerCom, 30003);
    HRESULT hr = LoadCertificate();
    if (FAILED(hr)) return hr;
  }

  // The thread that starts the server is the server's thread: the listening
  // socket's window belongs to it, and marshalled events are fired on it.
  MainThreadId = GetCurrentThreadId();

  try {
    ListeningSocket = new ListeningSocketType(this);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  const uint16_t port = htons(static_cast<uint16_t>(Port & 0xFFFF));
  CBstrString bindIP;
  {
    std::lock_guard<std::mutex> lock(TextLock);
    bindIP = BindIP;
  }
  const bool haveBindIP = !bindIP.IsEmpty();

  sockaddr_in6 address6;
  sockaddr_in address4;
  std::memset(&address6, 0, sizeof address6);
  std::memset(&address4, 0, sizeof address4);
  bool useIPv6 = false;
  if (UseIPv6 && g_GetAddrInfo && g_GetNameInfo) {
    if (haveBindIP) {
      addrinfo hints;
      std::memset(&hints, 0, sizeof hints);
      hints.ai_flags = AI_CANONNAME;
      addrinfo* result = nullptr;
      if (g_GetAddrInfo(bindIP.ToAnsi(), nullptr, &hints, &result) == 0 && result) {
        if (result->ai_family == AF_INET6 && result->ai_addr && result->ai_addrlen >= sizeof address6) {
          std::memcpy(&address6, result->ai_addr, sizeof address6);
          address6.sin6_port = port;
          useIPv6 = true;
        }
        if (g_FreeAddrInfo) g_FreeAddrInfo(result);
      }
    } else {
      address6.sin6_family = AF_INET6;
      address6.sin6_port = port;
      useIPv6 = true;
    }
  }
  if (!useIPv6) {
    address4.sin_family = AF_INET;
    address4.sin_port = port;
    address4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (haveBindIP) {
      in_addr_t parsed = ws::inet_addr(bindIP.ToAnsi());
      if (parsed == INADDR_NONE) {
        CloseListeningSocket();
        return ryn::ReportError(CLSID_rynWebServerCom, WSAEINVAL);
      }
      address4.sin_addr.s_addr = parsed;
    }
  }
  const sockaddr* address =
      useIPv6 ? reinterpret_cast<const sockaddr*>(&address6) : reinterpret_cast<const sockaddr*>(&address4);
  const int addressLength = useIPv6 ? static_cast<int>(sizeof address6) : static_cast<int>(sizeof address4);

  SOCKET s = ws::socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    // The socket's own error (for instance 10047 without IPv6), not a later one.
    int error = WSAGetLastError();
    CloseListeningSocket();
    return ryn::ReportError(CLSID_rynWebServerCom, error);
  }
  ListeningSocket->SocketHandle = s;

  if (ListeningSocket->AsyncSelect(kListenEvents) != 0 || ListeningSocket->Bind(address, addressLength) != 0 ||
      ws::listen(s, kBacklog) != 0) {
    int error = WSAGetLastError();
    CloseListeningSocket();
    return ryn::ReportError(CLSID_rynWebServerCom, error);
  }

  Activated = 1;
  ++ListenGeneration;
  ListeningSocket->SetTimer(1, kSessionTimer);
  {
    std::lock_guard<std::mutex> lock(EventRelayLock);
    EventWindow = ListeningSocket->NotifyWindow;
  }
  return S_OK;
}

void CrynWebServerCom::CloseListeningSocket() {
  ListeningSocketType* socket = ListeningSocket;
  if (!socket) return;
  ListeningSocket = nullptr;
  // Events that connection threads posted and wait for are not delivered.
  CancelMarshalledEvents();
  socket->KillTimer(kSessionTimer);
  if (socket->SocketHandle) {
    closesocket(socket->SocketHandle);
    socket->SocketHandle = 0;
  }
  delete socket;
}

HRESULT CrynWebServerCom::Stop() {
  if (GetCurrentThreadId() != MainThreadId && StopOnServersThread()) return S_OK;
  StopHere();
  return S_OK;
}

void CrynWebServerCom::StopHere() {
  CloseListeningSocket();
  ++ListenGeneration;
  // No events: each user leaves the list, loses its server, has its socket
  // closed, and the list's reference goes.
  while (CWebUser* user = Users ? Users->TakeFirst() : nullptr) {
    user->Server = nullptr;
    user->DropConnection();
    user->ReleaseObject();
  }
  Activated = 0;
}

void CrynWebServerCom::ReplaceServerCredentials(X509* certificate, EVP_PKEY* key) {
  X509* oldCertificate;
  EVP_PKEY* oldKey;
  {
    std::lock_guard<std::mutex> lock(TextLock);
    oldCertificate = ServerX509;
    oldKey = ServerPrivateKey;
    ServerX509 = certificate;
    ServerPrivateKey = key;
  }
  if (oldCertificate && oldCertificate != certificate) X509_free(oldCertificate);
  if (oldKey && oldKey != key) EVP_PKEY_free(oldKey);
}

void CrynWebServerCom::CopyServerCredentials(X509** certificate, EVP_PKEY** key) const {
  std::lock_guard<std::mutex> lock(TextLock);
  *certificate = ServerX509;
  *key = ServerPrivateKey;
  if (*certificate) X509_up_ref(*certificate);
  if (*key) EVP_PKEY_up_ref(*key);
}

HRESULT CrynWebServerCom::LoadCertificate() {
  ReplaceServerCredentials(nullptr, nullptr);
  if (!Certificate) return ryn::ReportError(CLSID_rynWebServerCom, 30003);

  try {
    SecretText keyText;
    HRESULT hr = Certificate->get_PrivateKeyText(keyText.Text.Receive());
    if (SUCCEEDED(hr)) {
      int length = 0;
      const char* pem = keyText.Text.ToMultiByte(0, &length);
      EVP_PKEY* key = ryn::tls::ReadPrivateKeyPem(pem, static_cast<size_t>(length));
      keyText.Text.Wipe();
      if (!key) return ryn::ReportError(CLSID_rynWebServerCom, 30005);
      ReplaceServerCredentials(nullptr, key);
    } else {
      VARIANT_BOOL hasKey = VARIANT_FALSE;
      hr = Certificate->get_HasPrivateKey(&hasKey);
      if (FAILED(hr)) return hr;
      if (!hasKey) return ryn::ReportError(CLSID_rynWebServerCom, 30005);
      LONG ignored = 0;
      // The key stays with the system; the TLS layer asks it for the key.
      if (FAILED(Certificate->QueryPrivateKey(&ignored))) return ryn::ReportError(CLSID_rynWebServerCom, 30005);
    }

    CBstrString certificateText;
    hr = Certificate->get_CertificateText(certificateText.Receive());
    if (FAILED(hr)) return hr;
    int length = 0;
    const char* pem = certificateText.ToMultiByte(0, &length);
    X509* certificate = ryn::tls::ReadCertificatePem(pem, static_cast<size_t>(length));
    if (!certificate) {
      ReplaceServerCredentials(nullptr, nullptr);
      return ryn::ReportError(CLSID_rynWebServerCom, 30004);
    }
    ReplaceServerCredentials(certificate, ServerPrivateKey);
  } catch (const CComException& e) {
    return e.hr;
  }
  return S_OK;
}

void CrynWebServerCom::DenyUser(CWebUser* user, SOCKET accepted) {
  closesocket(accepted);
  // The host may keep the user; it must not reach a server that may go.
  user->Server = nullptr;
  user->ReleaseObject();  // the list's reference; the user never entered the list
}

void CrynWebServerCom::OnAccept(int, ListeningSocketType* socket) {
  // The accept reference: the host may let the server go inside the events
  // below, and the path still reads its fields until it ends. A server whose
  // count reached zero on another thread is not revived: the client waits in
  // the backlog and goes with the listening socket.
  CEventReference accepting(this);
  if (!accepting.Held()) return;

  alignas(sockaddr_in6) char addressBuffer[1024];
  std::memset(addressBuffer, 0, sizeof addressBuffer);
  int addressLength = sizeof addressBuffer;
  SOCKET accepted = ws::accept(socket->SocketHandle, reinterpret_cast<sockaddr*>(addressBuffer), &addressLength);
  if (accepted == INVALID_SOCKET) return;

  CWebUser* user = nullptr;  // its one reference becomes the users list's
  if (FAILED(ryn::CreateObject(&user))) {
    closesocket(accepted);
    return;
  }
  // Our own hold for the rest of the path: the host may release the user, or
  // Stop the server, from inside the events below.
  ryn::ComPtr<CWebUser> hold(user);

  try {
    user->Server = this;
    user->DocumentRoot = CopyDocumentRoot();
    const auto* address = reinterpret_cast<const sockaddr*>(addressBuffer);
    if (address->sa_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(addressBuffer);
      user->RemoteIP = ws::inet_ntoa(in4->sin_addr);
      user->RemotePort = ntohs(in4->sin_port);
    } else if (address->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addressBuffer);
      char host[1024];
      if (g_GetNameInfo &&
          g_GetNameInfo(address, sizeof(sockaddr_in6), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        user->RemoteIP = host;
      }
      user->RemotePort = ntohs(in6->sin6_port);
    }
  } catch (const CComException&) {
    DenyUser(user, accepted);
    return;
  }

  WebActions action = Allow;
  // A host that let go of the server inside an event denied the user; the
  // accept reference keeps the object until this path ends.
  if (!user->SetState(Connecting) || !HeldBeyond(1)) {
    DenyUser(user, accepted);
    return;
  }
  const uint32_t generation = ListenGeneration;
  if (!NotifyUserConnected(user, &action) || !HeldBeyond(1)) {
    DenyUser(user, accepted);
    return;
  }
  // A host that stopped the server inside UserConnected denied the user.
  if (action == Deny || ListenGeneration != generation || !Activated) {
    DenyUser(user, accepted);
    return;
  }

  try {
    Users->Append(user);
  } catch (...) {
    DenyUser(user, accepted);
    return;
  }
  if (!user->SetState(Connected) || !HeldBeyond(1)) {
    // Let go during the event: the release at the end of this path destroys
    // the server, whose Stop takes the user off the list.
    closesocket(accepted);
    return;
  }
  if (ListenGeneration != generation || !user->Server.load()) {
    // Stopped during the event: Stop took the user off the list already.
    closesocket(accepted);
    return;
  }

  user->AcceptedSocket = accepted;
  user->Threads = Threads;
  user->ServerGate = ConnectionGate;
  if (user->Threads == NoThreads) {
    user->OnAccept(0, nullptr);
    return;
  }

  user->ThreadRunning = true;
  user->AddRefObject();  // the thread's own reference
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CWebUser::ConnectionThreadProc, user, 0, &threadId);
  if (!thread) {
    user->ThreadRunning = false;
    user->ReleaseObject();
    // Nothing will serve the connection: close it and let the user go.
    if (Users->Remove(user)) {
      user->Server = nullptr;
      SOCKET handle = user->AcceptedSocket.exchange(INVALID_SOCKET);
      if (handle != INVALID_SOCKET) closesocket(handle);
      user->ReleaseObject();
    }
    return;
  }
  user->ConnectionThread = thread;
  user->ConnectionThreadId = threadId;
}
