// A small TLS server for tests: a listening socket and connection sockets
// (CSSLSocket) owned by test objects that answer one HTTP request with a
// body, on the test's own thread. Clients are real programs (openssl
// s_client, curl) or an in-process OpenSSL client on another thread.
#pragma once

#include <openssl/err.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/BstrString.h"
#include "tests/integration/tls/ChildProcess.h"
#include "tests/unit/tls/TestCerts.h"
#include "transport/SSLSocket.h"

namespace harness {

// Leaves a failure in this thread's TLS error queue, as a rejected cipher
// rule or an unreadable file elsewhere on the thread would: the socket must
// not take it for a failure of its own next handshake step, read or write.
inline void LeaveStaleError() { ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH); }

struct FakeServer {
  LONG Secure = ryn::tls::kProtTLS12;
  LONG AuthenticationType = 0;
  LONG Encryption = 0;
  std::string CipherList;
  std::string CertBag;
  X509* ServerX509 = nullptr;
  EVP_PKEY* ServerPrivateKey = nullptr;
  CBstrString CopySSLCipherList() const { return CBstrString(CipherList.c_str()); }
  CBstrString CopyLocalCertBag() const { return CBstrString(CertBag.c_str()); }
};

struct FakeUser;
using UserSocket = CSSLSocket<FakeUser>;

// One connection: reads a request up to its blank line, then sends the
// response in offers of varying size and closes.
struct FakeUser {
  FakeServer* Server = nullptr;
  std::unique_ptr<UserSocket> Socket;
  std::vector<int> Closes;
  std::string Received;
  std::string Response;
  size_t Sent = 0;
  bool Responding = false, Done = false;
  bool SawPeerCertificate = false;
  std::vector<int> Offers{20000, 100, 7000, 1, 16383, 3000};
  size_t OfferIndex = 0;
  int MaxTaken = 0;
  int Reads = 0;  // read notifications

  void OnReceive(int, CSimpleSSLSocket<FakeUser>* s) {
    ++Reads;
    char buf[32768];
    LeaveStaleError();
    int r = s->Receive(buf, sizeof buf, 0);
    if (r > 0) Received.append(buf, r);
    if (!Responding && Received.find("\r\n\r\n") != std::string::npos) {
      Responding = true;
      SawPeerCertificate = Socket->PeerCertificate != nullptr;
      ResumeSend(0, s);
    }
  }
  void ResumeSend(int, CSimpleSSLSocket<FakeUser>* s) {
    if (!Responding || Done) return;
    while (Sent < Response.size()) {
      int offer = static_cast<int>(std::min<size_t>(Response.size() - Sent, Offers[OfferIndex++ % Offers.size()]));
      LeaveStaleError();
      int r = s->Send(Response.data() + Sent, offer, 0);
      if (r <= 0) return;  // the next write notification resumes
      if (r > MaxTaken) MaxTaken = r;
      Sent += static_cast<size_t>(r);
    }
    Done = true;
    if (s->SocketHandle) {
      closesocket(s->SocketHandle);
      s->SocketHandle = 0;
    }
  }
  void OnAccept(int, CSimpleSSLSocket<FakeUser>*) {}
  void OnConnect(int, CSimpleSSLSocket<FakeUser>*) {}
  void OnClose(int error, CSimpleSSLSocket<FakeUser>* s) {
    Closes.push_back(error);
    if (s->SocketHandle) {
      closesocket(s->SocketHandle);
      s->SocketHandle = 0;
    }
  }
  void OnTimer(UINT_PTR, CSimpleSSLSocket<FakeUser>*) {}
};

struct Listener;
using ListenSocket = CSimpleSSLSocket<Listener>;

struct Listener {
  FakeServer* Server = nullptr;
  std::unique_ptr<ListenSocket> Socket;
  std::vector<std::unique_ptr<FakeUser>> Users;
  std::string Body = "hello over tls\n";
  int SendBuffer = 0;  // SO_SNDBUF of accepted sockets when not 0
  unsigned short Port = 0;

  bool Start() {
    Socket = std::make_unique<ListenSocket>(this);
    Socket->SocketHandle = ws::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Socket->Bind(reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int len = sizeof a;
    ws::getsockname(Socket->SocketHandle, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    if (ws::listen(Socket->SocketHandle, 5) != 0) return false;
    return Socket->AsyncSelect(FD_ACCEPT) == 0;
  }

  // What the web server's accept path does for a connection.
  void OnAccept(int, ListenSocket* s) {
    SOCKET c = ws::accept(s->SocketHandle, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    if (SendBuffer) ws::setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&SendBuffer), sizeof SendBuffer);
    auto user = std::make_unique<FakeUser>();
    user->Server = Server;
    user->Response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) +
                     "\r\nConnection: close\r\n\r\n" + Body;
    user->Socket = std::make_unique<UserSocket>(user.get());
    UserSocket* sock = user->Socket.get();
    sock->SocketHandle = c;
    sock->AsyncSelect(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
    if (Server->Secure != ryn::tls::kProtNoSSL) {
      sock->LoadCertificate(Server->ServerX509, Server->ServerPrivateKey);
      sock->SslState = SslHandshaking;
    }
    sock->Attached = TRUE;
    LeaveStaleError();
    Users.push_back(std::move(user));
  }
  void OnTimer(UINT_PTR, ListenSocket*) {}
};

// Pumps until `until` holds or a few seconds passed.
inline bool PumpUntil(const std::function<bool()>& until, DWORD ms = 5000) {
  return ryn::PumpMessages(ms, until) == ryn::PumpResult::Predicate;
}

}  // namespace harness
