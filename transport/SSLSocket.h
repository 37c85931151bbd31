// The TLS socket: a send-queue socket that runs the server side of TLS when
// its owner asks for it. Plain connections make no TLS objects at all; for a
// TLS connection the socket's read, write and accept notifications drive the
// handshake, and afterwards Receive and Send go through the TLS connection.
// The library reads and writes through a BIO of ours over the platform's
// recv and send, so the platform's notification rules and error numbers hold.
#pragma once

#include <openssl/ssl.h>

#include <type_traits>
#include <vector>

#include "transport/Certificates.h"
#include "transport/SimpleSSLSocket.h"
#include "transport/TlsMethods.h"

enum SslStateEnum : LONG {
  SslPlain = 0,
  SslHandshaking = 1,
  SslHandshakeDone = 2,
  SslEstablished = 3,
};

namespace ryn::tls {

// A BIO over the platform socket whose handle is at `*handle`: it follows
// the field, so a handle that someone closed and cleared (0) reads and
// writes as WSAENOTSOCK. The socket itself is never closed by the BIO.
BIO* NewSocketBio(SOCKET* handle);

enum class HandshakeResult { Done, Pending, Failed };
// One SSL_accept with a clean error queue; would-block and other tolerated
// results are Pending.
HandshakeResult AcceptStep(SSL* ssl);

// What a TLS read or write means for the socket.
enum class IoFailure {
  None,        // bytes moved, or the peer closed the TLS connection (read 0)
  WouldBlock,
  WriteFirst,  // a read must send first (a key update, say) and could not
  Fatal,       // the connection is broken: close it now
};

// SSL_read with a clean error queue: bytes, 0 when the peer closed, or -1
// with the Winsock error set (WSAEWOULDBLOCK when no complete record is there
// yet, or when the read waits for the socket to take its answer).
int ReadRecord(SSL* ssl, char* buffer, int length, IoFailure* failure);

// Writes of one connection. A write refused with "would block" has already
// committed its bytes to a record, so the retry must offer the same bytes:
// they are kept here and offered again on the next call, whatever the caller
// offers then. Bytes sent beyond what a caller offered are counted as taken
// from its next offers (callers send from the head of a queue that they only
// consume from).
class WriteState {
 public:
  // Bytes taken from `buffer` (at most one record, 16383), or -1 with the
  // Winsock error set.
  int Write(SSL* ssl, const char* buffer, int length, IoFailure* failure);
  static constexpr int kMaxRecord = 16383;

 private:
  std::vector<char> m_retry;  // the bytes of the refused write
  int m_ahead = 0;            // bytes sent but not yet reported as taken
};

}  // namespace ryn::tls

template <class T>
class CSSLSocket : public CSimpleSSLSocket<T> {
  using Base = CSimpleSSLSocket<T>;
  // Only a connection (owner CWebUser) runs handshakes; the server's own TLS
  // socket is a short-lived object that never gets a socket handle.
  static constexpr bool kConnection = !std::is_same_v<T, CrynWebServerCom>;

 public:
  // The owner's server must be set: its Secure and SSLCipherList are read
  // now. A plain configuration makes no TLS objects.
  explicit CSSLSocket(T* owner) : Base(owner) {
    if (auto* server = Server(); server && server->Secure != ryn::tls::kProtNoSSL) CreateTls(server);
  }

  ~CSSLSocket() override {
    if (PeerCertificate) X509_free(PeerCertificate);
    if (TlsConnection) {
      // No closure alert is ever sent, and the library would take that for
      // a broken connection and drop its session from the cache. A failed
      // connection has had its session dropped already.
      if (SslState == SslEstablished) SSL_set_shutdown(TlsConnection, SSL_SENT_SHUTDOWN);
      SSL_free(TlsConnection);
    }
    if (TlsContext) SSL_CTX_free(TlsContext);
  }

  void OnReceive(int error) override {
    if (Handshaking())
      OnConnect(error);
    else
      Base::OnReceive(error);
  }
  void OnSend(int error) override {
    if (Handshaking()) {
      OnConnect(error);
      return;
    }
    if (ReadWaitsForWrite) {
      // The read that had to send first goes on now; no read notification
      // would come for it, as its bytes have left the socket already.
      ReadWaitsForWrite = FALSE;
      PostMessageA(this->NotifyWindow, WM_SOCKET_NOTIFY, this->SocketHandle, WSAMAKESELECTREPLY(FD_READ, 0));
    }
    Base::OnSend(error);
  }
  void OnAccept(int error) override {
    if (Handshaking())
      OnConnect(error);
    else
      Base::OnAccept(error);
  }

  // The TLS set-up (once) and one handshake step per notification.
  void OnConnect(int error) override {
    if constexpr (kConnection) {
      if (error == 0 && SslState != SslPlain) {
        if (!HandshakeStarted) SetUpConnection();
        if (HandshakeStep() == 0) return;
      }
    }
    Base::OnConnect(error);
  }

  // 0 while the handshake runs, when it has just completed or failed; 1 when
  // the socket is not in a handshake.
  int HandshakeStep() {
    for (;;) {
      if (!Attached) return 0;
      if (SslState == SslHandshaking) {
        auto result = TlsConnection ? ryn::tls::AcceptStep(TlsConnection) : ryn::tls::HandshakeResult::Failed;
        if (result == ryn::tls::HandshakeResult::Done) {
          SslState = SslHandshakeDone;
          continue;
        }
        if (result == ryn::tls::HandshakeResult::Failed) {
          CloseHandle();
          SslState = SslPlain;
          // The owner may end the connection (and this socket) here.
          this->OnClose(WSAEOPNOTSUPP);
        }
        return 0;
      }
      if (SslState == SslHandshakeDone) {
        SslState = SslEstablished;
        PeerCertificate = SSL_get1_peer_certificate(TlsConnection);
        this->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        // Lets the owner start sending; it may end the connection meanwhile.
        OnSend(0);
        return 0;
      }
      return 1;
    }
  }

  // Installs the certificate and key (neither is taken over) and the
  // server's chain file in this connection, and loads the trust store once.
  // With no certificate only the trust store is loaded. 1 or 0; the result
  // only tells whether the trust store was loaded.
  int LoadCertificate(X509* certificate, EVP_PKEY* key) {
    auto* server = Server();
    // Secure may have been set after this socket was made.
    if (!TlsConnection && server && server->Secure != ryn::tls::kProtNoSSL) CreateTls(server);
    if (!TlsConnection) return 0;
    if (certificate) {
      bool installed;
      if (server) {
        auto bag = server->CopyLocalCertBag();
        installed = ryn::tls::InstallCertificate(TlsConnection, certificate, key,
                                                 bag.IsEmpty() ? nullptr : bag.ToAnsi());
      } else {
        installed = ryn::tls::InstallCertificate(TlsConnection, certificate, key, nullptr);
      }
      if (!installed) return 0;
    }
    if (!TrustStore) TrustStore = ryn::tls::AttachTrustStore(TlsConnection);
    return 1;
  }

  int Receive(char* buffer, int length, int flags) override {
    if (SslState == SslPlain) return CrynWinSocket::Receive(buffer, length, 0);
    WSASetLastError(WSAEWOULDBLOCK);
    if (!TlsConnection) return SOCKET_ERROR;
    if (SslState != SslEstablished) {
      OnConnect(0);  // one more handshake step; `this` may be gone after it
      return SOCKET_ERROR;
    }
    ryn::tls::IoFailure failure;
    int r = ryn::tls::ReadRecord(TlsConnection, buffer, length, &failure);
    if (r > 0 && SSL_pending(TlsConnection) > 0) {
      // Decrypted bytes wait in the library, not in the socket: no read
      // notification would come for them on its own.
      PostMessageA(this->NotifyWindow, WM_SOCKET_NOTIFY, this->SocketHandle, WSAMAKESELECTREPLY(FD_READ, 0));
    } else if (failure == ryn::tls::IoFailure::WriteFirst) {
      ReadWaitsForWrite = TRUE;
    } else if (failure == ryn::tls::IoFailure::Fatal) {
      Abort();
    }
    return r;
  }

  int Send(const char* buffer, int length, int flags) override {
    if (SslState == SslPlain) return CrynWinSocket::Send(buffer, length, 0);
    if (length > ryn::tls::WriteState::kMaxRecord) length = ryn::tls::WriteState::kMaxRecord;
    WSASetLastError(WSAEWOULDBLOCK);
    if (!TlsConnection) return SOCKET_ERROR;
    if (SslState != SslEstablished) {
      OnConnect(0);
      return SOCKET_ERROR;
    }
    ryn::tls::IoFailure failure;
    int r = Writes.Write(TlsConnection, buffer, length, &failure);
    if (failure == ryn::tls::IoFailure::Fatal) Abort();
    return r;
  }

  SSL_CTX* TlsContext = nullptr;
  SSL* TlsConnection = nullptr;
  X509* PeerCertificate = nullptr;
  X509_STORE* TrustStore = nullptr;  // the process's shared trust store
  LONG SslState = SslPlain;
  BOOL HandshakeStarted = FALSE;
  BOOL Attached = FALSE;

 private:
  bool Handshaking() const { return SslState == SslHandshaking || SslState == SslHandshakeDone; }

  // The owner's server pointer may be a plain or an atomic pointer.
  template <class P>
  static auto* LoadPointer(const P& p) {
    if constexpr (requires { p.load(); })
      return p.load();
    else
      return p;
  }

  auto* Server() const {
    if constexpr (kConnection)
      return this->Owner ? LoadPointer(this->Owner->Server) : nullptr;
    else
      return this->Owner;
  }

  template <class S>
  void CreateTls(S* server) {
    auto list = server->CopySSLCipherList();
    TlsContext = ryn::tls::AcquireServerContext(server->Secure, list.IsEmpty() ? nullptr : list.ToAnsi());
    if (TlsContext) TlsConnection = SSL_new(TlsContext);
  }

  void SetUpConnection() {
    HandshakeStarted = TRUE;
    if (!TlsConnection) return;
    if (BIO* bio = ryn::tls::NewSocketBio(&this->SocketHandle)) SSL_set_bio(TlsConnection, bio, bio);
    if (!TrustStore) LoadCertificate(nullptr, nullptr);
    auto* server = Server();
    if (TrustStore)
      ryn::tls::SetClientVerification(TlsConnection, server && (server->AuthenticationType & 4) != 0);
    ryn::tls::SetSessionContext(TlsConnection);
    if (server) {
      // The connection's own preset; a rule that selects nothing leaves the
      // configured list.
      if (const char* preset = ryn::tls::CipherPreset(server->Encryption))
        ryn::tls::ApplyCipherList(TlsConnection, preset);
    }
  }

  void CloseHandle() {
    if (this->SocketHandle) {
      closesocket(this->SocketHandle);
      this->SocketHandle = 0;
    }
  }

  // A broken TLS connection ends now: closing the handle cancels its
  // notifications, so the close is reported to our own window.
  void Abort() {
    if (!this->SocketHandle) return;
    CloseHandle();
    PostMessageA(this->NotifyWindow, WM_SOCKET_NOTIFY, 0, WSAMAKESELECTREPLY(FD_CLOSE, WSAECONNABORTED));
  }

  ryn::tls::WriteState Writes;
  // A read ended in "wants write": the next write notification resumes it.
  BOOL ReadWaitsForWrite = FALSE;
};
