// TLS connections end to end: real clients against connection sockets on
// loopback, with certificates made at test time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <fstream>

#include "tests/integration/tls/TlsHarness.h"

using namespace harness;
using namespace ryn::tls;

namespace {

class TlsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::TrustTestRoot();
    const auto& c = testcerts::Get();
    std::string cert = testcerts::ReadFile(c.serverCert), key = testcerts::ReadFile(c.serverKey);
    server_.ServerX509 = ReadCertificatePem(cert.data(), cert.size());
    server_.ServerPrivateKey = ReadPrivateKeyPem(key.data(), key.size());
    server_.CertBag = c.chain;
    listener_.Server = &server_;
    ASSERT_TRUE(listener_.Start());
    port_ = std::to_string(listener_.Port);
  }
  void TearDown() override {
    listener_.Users.clear();
    listener_.Socket.reset();
    X509_free(server_.ServerX509);
    EVP_PKEY_free(server_.ServerPrivateKey);
  }

  Command SClient(std::vector<std::string> extra) {
    const auto& c = testcerts::Get();
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + port_, "-CAfile", c.rootCert,
                                  "-verify_return_error", "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return harness::Run(argv, "GET / HTTP/1.0\r\n\r\n");
  }

  Command Curl(std::vector<std::string> extra, const std::string& scheme = "https") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "15", "--cacert", testcerts::Get().rootCert};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(scheme + "://127.0.0.1:" + port_ + "/");
    return harness::Run(argv, "");
  }

  FakeUser& OnlyUser() { return *listener_.Users.at(0); }
  bool Refused() { return PumpUntil([&] { return !listener_.Users.empty() && !OnlyUser().Closes.empty(); }) &&
                          OnlyUser().Closes.front() == WSAEOPNOTSUPP; }

  FakeServer server_;
  Listener listener_;
  std::string port_;
};

bool Exited0(const Command& c) { return WIFEXITED(c.Status) && WEXITSTATUS(c.Status) == 0; }

// An in-process client's socket, connected to `port` on loopback with a
// small receive buffer and, unless 0, a receive time-out; -1 on failure.
int ConnectSmallClient(unsigned short port, int timeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 8192;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (timeoutSeconds) {
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

TEST_F(TlsSocket, ProtocolRowsWithRealClients) {
  struct Case {
    LONG secure;
    const char* version;  // "1.2" or "1.3"
    bool works;
  } cases[] = {
      {kProtTLS12, "1.2", true}, {kProtTLS12, "1.3", false}, {kProtTLS1, "1.2", true},
      {kProtTLS1, "1.3", false}, {kProtAll, "1.2", true},    {kProtAll, "1.3", true},
      {99, "1.3", true},
  };
  for (const auto& c : cases) {
    for (bool curl : {false, true}) {
      SCOPED_TRACE(std::string(curl ? "curl " : "s_client ") + std::to_string(c.secure) + " TLS " + c.version);
      server_.Secure = c.secure;
      listener_.Users.clear();
      std::string v = c.version;
      Command r = curl ? Curl({v == "1.2" ? "--tlsv1.2" : "--tlsv1.3", "--tls-max", v})
                       : SClient({v == "1.2" ? "-tls1_2" : "-tls1_3"});
      if (c.works) {
        // s_client reports the close without a closing alert as an error.
        if (curl) {
          EXPECT_TRUE(Exited0(r)) << r.Output;
        }
        EXPECT_NE(r.Output.find("hello over tls"), std::string::npos) << r.Output;
        if (!curl) {
          EXPECT_NE(r.Output.find("New, TLSv" + v), std::string::npos) << r.Output;
        }
        ASSERT_FALSE(listener_.Users.empty());
        EXPECT_TRUE(OnlyUser().Closes.empty() || OnlyUser().Closes.front() != WSAEOPNOTSUPP);
      } else {
        EXPECT_EQ(r.Output.find("hello over tls"), std::string::npos) << r.Output;
        EXPECT_TRUE(Refused());
      }
    }
  }
}

// Clients that offer nothing newer than TLS 1.0 or 1.1 are told why they
// are refused: the rows that would have picked those versions start at
// TLS 1.2, so the refusal is a protocol_version alert and not an internal
// error in the middle of the handshake.
TEST_F(TlsSocket, OldClientsGetAProtocolVersionAlert) {
  for (LONG secure : {kProtTLS1, kProtAll, kProtSSL23, LONG{99}}) {
    for (const char* version : {"-tls1", "-tls1_1"}) {
      SCOPED_TRACE(std::to_string(secure) + " " + version);
      server_.Secure = secure;
      listener_.Users.clear();
      // The lowest security level lets the client itself offer them.
      Command r = SClient({version, "-cipher", "DEFAULT@SECLEVEL=0"});
      EXPECT_NE(r.Output.find("alert protocol version"), std::string::npos) << r.Output;
      EXPECT_EQ(r.Output.find("hello over tls"), std::string::npos) << r.Output;
      EXPECT_TRUE(Refused());
    }
  }
}

TEST_F(TlsSocket, RowsTheLibraryCannotSpeakFailEveryHandshake) {
  for (LONG secure : {kProtSSL3, kProtSSL2, kProtTLS10, kProtTLS11}) {
    SCOPED_TRACE(secure);
    server_.Secure = secure;
    listener_.Users.clear();
    Command r = SClient({});
    EXPECT_EQ(r.Output.find("hello over tls"), std::string::npos);
    EXPECT_TRUE(Refused());
    EXPECT_EQ(OnlyUser().Socket->TlsConnection, nullptr);
  }
}

TEST_F(TlsSocket, ChainFileReachesTheClient) {
  Command r = SClient({"-showcerts"});
  ASSERT_NE(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  size_t count = 0;
  for (size_t at = 0; (at = r.Output.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << r.Output;
  EXPECT_NE(r.Output.find("CN = rynweb test intermediate"), std::string::npos);

  // Without the chain the client cannot verify the server.
  server_.CertBag = testcerts::Get().dir + "/missing-chain.pem";
  listener_.Users.clear();
  r = SClient({});
  EXPECT_EQ(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("hello over tls"), std::string::npos);
}

TEST_F(TlsSocket, PlainBytesToATlsPortAreRefused) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener_.Port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char request[] = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, request, sizeof request - 1, 0), 0);
  EXPECT_TRUE(Refused());
  EXPECT_EQ(OnlyUser().Socket->SocketHandle, 0u);
  EXPECT_EQ(OnlyUser().Socket->SslState, SslPlain);
  ::close(fd);
}

TEST_F(TlsSocket, ClientCertificates) {
  const auto& c = testcerts::Get();
  server_.Secure = kProtAll;
  server_.AuthenticationType = 4;  // AuthCertificate
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool handshakes, peer;
  } cases[] = {
      {"trusted", {"-cert", c.clientCert, "-key", c.clientKey}, true, true},
      {"trusted TLS 1.2", {"-tls1_2", "-cert", c.clientCert, "-key", c.clientKey}, true, true},
      {"self-signed", {"-cert", c.selfCert, "-key", c.selfKey}, false, false},
      {"self-signed TLS 1.2", {"-tls1_2", "-cert", c.selfCert, "-key", c.selfKey}, false, false},
      {"none", {}, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    listener_.Users.clear();
    Command r = SClient(k.args);
    if (k.handshakes) {
      EXPECT_NE(r.Output.find("hello over tls"), std::string::npos) << r.Output;
      ASSERT_FALSE(listener_.Users.empty());
      EXPECT_EQ(OnlyUser().SawPeerCertificate, k.peer);
    } else {
      EXPECT_EQ(r.Output.find("hello over tls"), std::string::npos) << r.Output;
      EXPECT_TRUE(Refused());
    }
  }
  // Without AuthCertificate no certificate is asked for.
  server_.AuthenticationType = 0;
  listener_.Users.clear();
  Command r = SClient({"-cert", c.clientCert, "-key", c.clientKey});
  EXPECT_NE(r.Output.find("hello over tls"), std::string::npos);
  EXPECT_FALSE(OnlyUser().SawPeerCertificate);
}

TEST_F(TlsSocket, PlainConnectionsMakeNoTlsObjects) {
  server_.Secure = kProtNoSSL;
  Command r = Curl({}, "http");
  EXPECT_TRUE(Exited0(r)) << r.Output;
  EXPECT_EQ(r.Output, "hello over tls\n");
  ASSERT_FALSE(listener_.Users.empty());
  EXPECT_EQ(OnlyUser().Socket->TlsContext, nullptr);
  EXPECT_EQ(OnlyUser().Socket->TlsConnection, nullptr);
}

// A body much larger than the socket buffers, to a reader that takes its
// time: sends are refused often, retried with other offers, and everything
// arrives in order. A preset that selects nothing and a chain file that does
// not exist leave failures behind in the library before it starts.
TEST_F(TlsSocket, LargeResponseToASlowReader) {
  server_.Secure = kProtAll;
  server_.Encryption = kEncDES;
  server_.CertBag = testcerts::Get().dir + "/missing-chain.pem";
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  listener_.Body = body;
  listener_.SendBuffer = 8192;

  std::string received;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    int fd = ConnectSmallClient(listener_.Port, 20);
    if (fd >= 0) {
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, "GET / HTTP/1.0\r\n\r\n", 18);
        char buf[1500];
        for (int n = 0;; ++n) {
          int r = SSL_read(ssl, buf, sizeof buf);
          if (r <= 0) break;
          received.append(buf, static_cast<size_t>(r));
          if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    finished = true;
  });
  PumpUntil([&] { return finished.load(); }, 60000);
  client.join();
  size_t start = received.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(received.compare(start + 4, std::string::npos, body) == 0) << "received " << received.size() - start - 4;
  ASSERT_FALSE(listener_.Users.empty());
  EXPECT_TRUE(OnlyUser().Done);
  EXPECT_LE(OnlyUser().MaxTaken, 16383);
  EXPECT_TRUE(OnlyUser().Closes.empty());
}

// A TLS write that fails for good (here: the socket's sending side is shut
// while a refused record waits) closes the socket at once and reports the
// close to the owner with 10053, instead of leaving it to an idle time-out.
TEST_F(TlsSocket, FailedSendEndsTheConnectionAtOnce) {
  server_.Secure = kProtAll;
  listener_.Body = std::string(1 << 20, 'x');
  listener_.SendBuffer = 8192;
  std::atomic<bool> requested{false}, release{false};
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    int fd = ConnectSmallClient(listener_.Port, 0);
    if (fd >= 0) {
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1 && SSL_write(ssl, "GET / HTTP/1.0\r\n\r\n", 18) == 18) requested = true;
    }
    // Never reads: the server's writes stay refused.
    for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  // The first offers run inside the read notification that brought the
  // request, until a write is refused.
  bool blocked =
      PumpUntil([&] { return !listener_.Users.empty() && OnlyUser().Responding && !OnlyUser().Done; }, 20000);
  if (blocked) {
    FakeUser& user = OnlyUser();
    EXPECT_TRUE(user.Closes.empty());
    ASSERT_EQ(ws::shutdown(user.Socket->SocketHandle, SD_SEND), 0);
    user.ResumeSend(0, user.Socket.get());
    EXPECT_FALSE(user.Done);
    EXPECT_EQ(user.Socket->SocketHandle, 0u);
    EXPECT_TRUE(PumpUntil([&] { return !user.Closes.empty(); }));
    EXPECT_EQ(user.Closes, std::vector<int>{WSAECONNABORTED});
  }
  release = true;
  client.join();
  EXPECT_TRUE(requested.load());
  EXPECT_TRUE(blocked);
}

// A read that has to send first goes on once the socket takes bytes again.
// Here the read is the server's part of a renegotiation that the client
// starts (allowed on this connection for the test): its answer carries a
// certificate chain larger than both socket buffers together, and the client
// reads nothing until the server's read has stopped for want of room. No
// read notification would come for that read again.
TEST_F(TlsSocket, ReadThatMustSendFirstGoesOnWhenWritable) {
  server_.Secure = kProtTLS12;
  const std::string chain = ::testing::TempDir() + "ryn-long-chain-" + std::to_string(getpid()) + ".pem";
  {
    const std::string one = testcerts::ReadFile(testcerts::Get().chain);
    std::ofstream out(chain);
    for (int i = 0; i < 60; ++i) out << one;
  }
  server_.CertBag = chain;
  listener_.SendBuffer = 8192;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  std::atomic<int> step{0};
  std::atomic<bool> renegotiated{false};
  std::string received;
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    int fd = ConnectSmallClient(listener_.Port, 5);
    if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
      step = 1;
      for (int i = 0; i < 2000 && step.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The client hello goes out; nothing is read for now.
      BIO* empty = BIO_new(BIO_s_mem());
      BIO_set_mem_eof_return(empty, -1);
      SSL_set0_rbio(ssl, empty);
      if (step.load() == 2 && SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == -1) step = 3;
      ERR_clear_error();
      for (int i = 0; i < 2000 && step.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      SSL_set0_rbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
      renegotiated = step.load() == 4 && SSL_do_handshake(ssl) == 1;
      if (renegotiated && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[4096];
        for (int n = 0; n < 100; ++n) {
          int r = SSL_read(ssl, buf, sizeof buf);
          if (r <= 0) break;
          received.append(buf, static_cast<size_t>(r));
        }
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    step = 100;
  });
  ASSERT_TRUE(PumpUntil([&] { return step.load() >= 1 && !listener_.Users.empty() &&
                                     OnlyUser().Socket->SslState == SslEstablished; }));
  FakeUser& user = OnlyUser();
  SSL_set_options(user.Socket->TlsConnection, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  const int reads = user.Reads;
  step = 2;
  // The server reads the client hello and cannot send all of its answer.
  EXPECT_TRUE(PumpUntil([&] { return step.load() >= 3 && user.Reads > reads; }));
  step = 4;
  PumpUntil([&] { return step.load() == 100; }, 30000);
  client.join();
  ::unlink(chain.c_str());
  EXPECT_TRUE(renegotiated.load());
  EXPECT_EQ(user.Received, request);
  EXPECT_NE(received.find("hello over tls"), std::string::npos) << received;
}

// An `Encryption` preset is the connection's own list and wins over the
// configured cipher list; without a preset the configured list stays.
TEST_F(TlsSocket, PresetWinsOverTheConfiguredList) {
  server_.Secure = kProtTLS12;
  server_.CipherList = "AES128-SHA";
  struct Case {
    LONG encryption;
    bool configuredList;
  } cases[] = {{kEncAny, true}, {kEncBLOWFISH, true}, {kEncAES256, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encryption);
    server_.Encryption = c.encryption;
    listener_.Users.clear();
    Command r = SClient({"-tls1_2"});
    EXPECT_NE(r.Output.find("hello over tls"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Cipher is AES128-SHA\n") != std::string::npos, c.configuredList) << r.Output;
  }
}
