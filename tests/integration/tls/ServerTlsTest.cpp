// TLS through the real server: a started rynWebServerCom on a loopback port,
// its certificate from the certificate component (registered into a private
// registry and made with CoCreateInstance), real clients, and the DebugFile
// trace as the witness of what the connection decrypted. Secure,
// LocalCertBag and AuthenticationType are changed between connections of a
// running server: each new connection reads them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "engine/WebUser.h"
#include "rynwebcert_i.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/tls/TlsHarness.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

using namespace harness;

namespace {

int RunRegTool(const std::string& args) {
  std::string cmd = std::string("'") + RYNREG_PATH + "' " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

std::string Cn(X509* x) {
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  return cn;
}

class ServerTls : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  static void SetUpTestSuite() {
    registry_ = ::testing::TempDir() + "ryn-tls-registry-" + std::to_string(getpid());
    ::setenv("RYN_REGISTRY_FILE", registry_.c_str(), 1);
    ASSERT_EQ(RunRegTool(std::string("'") + RYNWEBCERT_PATH + "'"), 0);
  }
  static void TearDownTestSuite() {
    RunRegTool(std::string("-u '") + RYNWEBCERT_PATH + "'");
    ::unlink(registry_.c_str());
    ::unsetenv("RYN_REGISTRY_FILE");
  }

  void SetUp() override {
    testcerts::TrustTestRoot();
    const auto& c = testcerts::Get();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&server_));
    factory->Release();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_Certificate, nullptr, CLSCTX_INPROC_SERVER, IID_ICertificate,
                               reinterpret_cast<void**>(&cert_)),
              S_OK);
    ASSERT_EQ(cert_->LoadCertificateFile(CBstrString(c.serverCert.c_str())), S_OK);
    ASSERT_EQ(cert_->LoadPrivateKeyFile(CBstrString(c.serverKey.c_str()), nullptr, VARIANT_FALSE), S_OK);
    ASSERT_EQ(server_->putref_Certificate(cert_), S_OK);

    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) ch = ch == '/' ? '-' : ch;
    trace_ = ::testing::TempDir() + "ryn-tls-trace-" + std::to_string(getpid()) + "-" + name;
    ::unlink(trace_.c_str());
    server_->put_DebugFile(CBstrString(trace_.c_str()));
    // Secure first: it sets Port to its protocol's default.
    server_->put_Secure(ProtTLS12);
    server_->put_BindIP(CBstrString("127.0.0.1"));
    server_->put_Port(0);
    server_->put_Threads(GetParam());
    server_->put_LocalCertBag(CBstrString(c.chain.c_str()));
    ASSERT_EQ(server_->Start(), S_OK);

    sockaddr_in a{};
    int length = sizeof a;
    ASSERT_EQ(ws::getsockname(Impl()->ListeningSocket->SocketHandle, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port_ = ntohs(a.sin_port);
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      server_->Release();
    }
    if (cert_) cert_->Release();
    ::unlink(trace_.c_str());
  }

  CrynWebServerCom* Impl() { return static_cast<CrynWebServerCom*>(server_); }

  SHORT UserCount() {
    ryn::ComPtr<IWebUsers> users;
    server_->get_Users(&users);
    SHORT n = -1;
    users->get_Count(&n);
    return n;
  }

  // The connection's socket as the test sees it; only with NoThreads, where
  // it lives on this thread.
  CWebUser::SocketType* FirstSocket() {
    ryn::ComPtr<IWebUsers> users;
    server_->get_Users(&users);
    ryn::ComPtr<IWebUser> user;
    if (FAILED(users->get_Item(0, &user)) || !user) return nullptr;
    return static_cast<CWebUser*>(user.Get())->ConnectionSocket;
  }

  std::string Trace() { return testcerts::ReadFile(trace_); }

  // Runs a client whose request starts with `marker`. Once the trace holds
  // the whole request (up to its blank line), `whileConnected` runs (with
  // NoThreads) and the server disconnects the user, which ends the client:
  // the connection has no engine behind it to answer. Returns the client's
  // output; `traced` gets the bytes that the trace gained meanwhile.
  Command Client(std::vector<std::string> argv, const std::string& input, const std::string& marker,
                 std::string* traced, const std::function<void()>& whileConnected = {}) {
    const size_t before = Trace().size();
    bool disconnected = false;
    Command r = harness::Run(argv, input, 20, [&] {
      if (disconnected) return;
      std::string t = Trace();
      size_t at = t.find(marker, before);
      if (at == std::string::npos || t.find("\r\n\r\n", at) == std::string::npos) return;
      ryn::ComPtr<IWebUsers> users;
      server_->get_Users(&users);
      ryn::ComPtr<IWebUser> user;
      if (FAILED(users->get_Item(0, &user)) || !user) return;
      if (whileConnected && GetParam() == NoThreads) whileConnected();
      user->Disconnect();
      disconnected = true;
    });
    *traced = Trace().substr(before);
    // Every connection leaves the users list, whoever ended it.
    EXPECT_TRUE(PumpUntil([&] { return UserCount() == 0; }, 10000));
    return r;
  }

  std::vector<std::string> SClient(std::vector<std::string> extra) {
    std::vector<std::string> argv{"openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "-CAfile",
                                  testcerts::Get().rootCert,
                                  "-verify_return_error",
                                  "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static inline std::string registry_;
  IrynWebServerCom* server_ = nullptr;
  ICertificate* cert_ = nullptr;
  std::string trace_;
  int port_ = 0;
};

}  // namespace

// Which TLS versions each protocol row lets real clients through, and what
// arrives decrypted: the request bytes and nothing of the TLS records.
TEST_P(ServerTls, ProtocolRowsWithRealClients) {
  struct Case {
    SecureProtocols secure;
    const char* version;
    bool works;
  } const cases[] = {
      {ProtTLS12, "1.2", true}, {ProtTLS12, "1.3", false}, {ProtTLS1, "1.2", true},  {ProtTLS1, "1.3", false},
      {ProtAll, "1.2", true},   {ProtAll, "1.3", true},    {ProtSSL3, "1.2", false}, {ProtSSL3, "1.3", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool curl : {false, true}) {
      const std::string v = c.version;
      const std::string path = "/case-" + std::to_string(++n);
      SCOPED_TRACE(std::string(curl ? "curl " : "s_client ") + "Secure " + std::to_string(c.secure) + " TLS " + v);
      server_->put_Secure(c.secure);
      std::string traced;
      Command r;
      if (curl) {
        r = Client({"curl", "-sS", "-v", "--max-time", "15", "--cacert", testcerts::Get().rootCert,
                    v == "1.2" ? "--tlsv1.2" : "--tlsv1.3", "--tls-max", v,
                    "https://127.0.0.1:" + std::to_string(port_) + path},
                   "", "GET " + path + " ", &traced);
      } else {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
        r = Client(SClient({v == "1.2" ? "-tls1_2" : "-tls1_3"}), request, "GET " + path + " ", &traced);
        if (c.works) {
          EXPECT_EQ(traced, request);
        }
      }
      const std::string established = curl ? "SSL connection using TLSv" + v : "New, TLSv" + v;
      if (c.works) {
        EXPECT_NE(r.Output.find(established), std::string::npos) << r.Output;
        EXPECT_EQ(traced.rfind("GET " + path + " HTTP/1.", 0), 0u) << traced;
      } else {
        EXPECT_EQ(r.Output.find(established), std::string::npos) << r.Output;
        EXPECT_EQ(traced, "");
      }
    }
  }
}

// Plain bytes: a TLS port closes the connection without reading them as a
// request; a plain server gets them as they are and makes no TLS objects.
TEST_P(ServerTls, PlainBytesOnTlsAndPlainPorts) {
  for (SecureProtocols secure : {ProtTLS12, ProtNoSSL}) {
    SCOPED_TRACE(secure);
    server_->put_Secure(secure);
    const size_t before = Trace().size();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /plain HTTP/1.0\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    if (secure == ProtNoSSL) {
      ASSERT_TRUE(PumpUntil([&] { return Trace().size() >= before + request.size(); }));
      EXPECT_EQ(Trace().substr(before), request);
      if (GetParam() == NoThreads) {
        ASSERT_NE(FirstSocket(), nullptr);
        EXPECT_EQ(FirstSocket()->TlsConnection, nullptr);
        EXPECT_EQ(FirstSocket()->SslState, SslPlain);
      }
      ::close(fd);
    } else {
      // The server ends the connection: end of stream or a reset.
      char buffer[256];
      bool closed = false;
      PumpUntil(
          [&] {
            ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            return closed;
          },
          10000);
      EXPECT_TRUE(closed);
      ::close(fd);
      EXPECT_EQ(Trace().size(), before);
    }
    EXPECT_TRUE(PumpUntil([&] { return UserCount() == 0; }, 10000));
  }
}

// The chain file of LocalCertBag is sent after the server certificate, and
// only with it can the client verify the server against the test root.
TEST_P(ServerTls, ChainFileReachesTheClient) {
  std::string traced;
  Command r = Client(SClient({"-showcerts"}), "GET /chain HTTP/1.0\r\n\r\n", "GET /chain ", &traced);
  EXPECT_NE(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  EXPECT_EQ(Count(r.Output, "-----BEGIN CERTIFICATE-----"), 2u) << r.Output;
  EXPECT_NE(r.Output.find("CN = rynweb test intermediate"), std::string::npos);

  server_->put_LocalCertBag(CBstrString(""));
  r = Client(SClient({}), "GET /nochain HTTP/1.0\r\n\r\n", "GET /nochain ", &traced);
  EXPECT_EQ(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  EXPECT_EQ(traced, "");
}

// AuthCertificate: a client certificate from the trusted root reaches the
// connection, a self-signed one ends the handshake, none is let through.
TEST_P(ServerTls, ClientCertificates) {
  const auto& c = testcerts::Get();
  server_->put_Secure(ProtAll);
  server_->put_AuthenticationType(AuthCertificate);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool served;
    const char* peer;  // subject CN seen on the connection, "" for none
  } const cases[] = {
      {"trusted", {"-cert", c.clientCert, "-key", c.clientKey}, true, "rynweb test client"},
      {"trusted TLS 1.2", {"-tls1_2", "-cert", c.clientCert, "-key", c.clientKey}, true, "rynweb test client"},
      {"self-signed", {"-cert", c.selfCert, "-key", c.selfKey}, false, ""},
      {"self-signed TLS 1.2", {"-tls1_2", "-cert", c.selfCert, "-key", c.selfKey}, false, ""},
      {"none", {}, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string traced, peer = "<unchecked>";
    Client(SClient(k.args), "GET /cert HTTP/1.0\r\n\r\n", "GET /cert ", &traced, [&] {
      auto* socket = FirstSocket();
      ASSERT_NE(socket, nullptr);
      EXPECT_EQ(socket->SslState, SslEstablished);
      peer = socket->PeerCertificate ? Cn(socket->PeerCertificate) : "";
    });
    EXPECT_EQ(traced, k.served ? "GET /cert HTTP/1.0\r\n\r\n" : "");
    if (k.served && GetParam() == NoThreads) {
      EXPECT_EQ(peer, k.peer);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerTls, ::testing::Values(NoThreads, FullThreads), [](const auto& info) {
  return std::string(info.param == NoThreads ? "NoThreads" : "FullThreads");
});
