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

  // Runs a client to its end and returns its output; `traced` gets the bytes
  // that the trace gained meanwhile: the decrypted request, then the answer.
  // With `whileConnected` the request must keep the connection open
  // (HTTP/1.1): once the trace holds the request starting with `marker` and
  // the start of its answer, `whileConnected` runs on this thread with the
  // connection's user, and then the server disconnects the user, which ends
  // the client.
  Command Client(std::vector<std::string> argv, const std::string& input, std::string* traced,
                 const std::string& marker = "", const std::function<void(IWebUser*)>& whileConnected = {}) {
    const size_t before = Trace().size();
    bool disconnected = false;
    Command r = harness::Run(argv, input, 20, [&] {
      if (!whileConnected || disconnected) return;
      std::string t = Trace();
      size_t at = t.find(marker, before);
      if (at == std::string::npos || (at = t.find("\r\n\r\n", at)) == std::string::npos ||
          t.find("HTTP/1.", at) == std::string::npos)
        return;
      ryn::ComPtr<IWebUsers> users;
      server_->get_Users(&users);
      ryn::ComPtr<IWebUser> user;
      if (FAILED(users->get_Item(0, &user)) || !user) return;
      whileConnected(user.Get());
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

// A client of the standard library's ssl module: one HTTP/1.0 request over
// TLS of exactly the given version, verified against the given root. Prints
// the negotiated version, then the answer as it came; or why it failed.
const char kPythonClient[] = R"(
import socket, ssl, sys
port, version, path, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=root)
context.minimum_version = context.maximum_version = {
    "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[version]
try:
    with socket.create_connection(("127.0.0.1", port), timeout=15) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            print("established", s.version(), flush=True)
            s.sendall(("GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % path).encode())
            answer = b""
            while True:
                try:
                    piece = s.recv(4096)
                except ssl.SSLEOFError:  # the server closes without a closure alert
                    break
                if not piece:
                    break
                answer += piece
            sys.stdout.write(answer.decode("latin-1"))
except (ssl.SSLError, OSError) as e:
    print("failed:", e)
)";

// Which TLS versions each protocol row lets real clients through; what
// arrives decrypted (the request bytes, nothing of the TLS records), and the
// answer going back to the client through the same connection.
TEST_P(ServerTls, ProtocolRowsWithRealClients) {
  struct Case {
    SecureProtocols secure;
    const char* version;
    bool works;
  } const cases[] = {
      {ProtTLS12, "1.2", true}, {ProtTLS12, "1.3", false}, {ProtTLS1, "1.2", true},  {ProtTLS1, "1.3", false},
      {ProtAll, "1.2", true},   {ProtAll, "1.3", true},    {ProtSSL3, "1.2", false}, {ProtSSL3, "1.3", false},
  };
  enum ClientKind { SClientKind, Curl, Python };
  int n = 0;
  for (const Case& c : cases) {
    for (ClientKind kind : {SClientKind, Curl, Python}) {
      const std::string v = c.version;
      const std::string path = "/case-" + std::to_string(++n);
      const char* names[] = {"s_client", "curl", "python"};
      SCOPED_TRACE(std::string(names[kind]) + " Secure " + std::to_string(c.secure) + " TLS " + v);
      server_->put_Secure(c.secure);
      // No document root: every request is answered 404, in the request's
      // own version. curl asks with HTTP/1.1, the others with HTTP/1.0.
      std::string traced, request, established, answer;
      Command r;
      if (kind == SClientKind) {
        request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
        r = Client(SClient({v == "1.2" ? "-tls1_2" : "-tls1_3"}), request, &traced);
        established = "New, TLSv" + v;
        answer = "HTTP/1.0 404 Not Found\r\n";
      } else if (kind == Curl) {
        request = "GET " + path + " HTTP/1.1\r\n";
        r = Client({"curl", "-sS", "-v", "--max-time", "15", "--cacert", testcerts::Get().rootCert,
                    v == "1.2" ? "--tlsv1.2" : "--tlsv1.3", "--tls-max", v,
                    "https://127.0.0.1:" + std::to_string(port_) + path},
                   "", &traced);
        established = "SSL connection using TLSv" + v;
        answer = "< HTTP/1.1 404 Not Found";
      } else {
        request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
        r = Client({"/usr/bin/python3", "-c", kPythonClient, std::to_string(port_), v, path, testcerts::Get().rootCert},
                   "", &traced);
        established = "established TLSv" + v;
        answer = "HTTP/1.0 404 Not Found\r\n";
      }
      if (c.works) {
        EXPECT_NE(r.Output.find(established), std::string::npos) << r.Output;
        EXPECT_EQ(traced.substr(0, request.size()), request) << traced;
        EXPECT_NE(r.Output.find(answer), std::string::npos) << r.Output;
      } else {
        EXPECT_EQ(r.Output.find(established), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find(" 404 Not Found"), std::string::npos) << r.Output;
        EXPECT_EQ(traced, "");
      }
    }
  }
}

// Plain bytes: a TLS port closes the connection without reading them as a
// request and without answering in plain text; a plain server gets them as
// they are, answers, and makes no TLS objects.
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
    // HTTP/1.1: the plain connection stays open after its answer, so that
    // its socket can be looked at.
    const std::string request = "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // What comes back until the server closes (end of stream or a reset) or,
    // on the plain port, until the answer's header block (it has no body).
    std::string received;
    bool closed = false;
    PumpUntil(
        [&] {
          char buffer[256];
          ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (r > 0) received.append(buffer, static_cast<size_t>(r));
          closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          return closed || (secure == ProtNoSSL && received.find("\r\n\r\n") != std::string::npos);
        },
        10000);
    if (secure == ProtNoSSL) {
      EXPECT_FALSE(closed);
      EXPECT_EQ(received.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << received;
      EXPECT_EQ(Trace().substr(before, request.size()), request);
      if (GetParam() == NoThreads) {
        ASSERT_NE(FirstSocket(), nullptr);
        EXPECT_EQ(FirstSocket()->TlsConnection, nullptr);
        EXPECT_EQ(FirstSocket()->SslState, SslPlain);
      }
    } else {
      EXPECT_TRUE(closed);
      EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
      EXPECT_EQ(Trace().size(), before);
    }
    ::close(fd);
    EXPECT_TRUE(PumpUntil([&] { return UserCount() == 0; }, 10000));
  }
}

// The chain file of LocalCertBag is sent after the server certificate, and
// only with it can the client verify the server against the test root.
TEST_P(ServerTls, ChainFileReachesTheClient) {
  std::string traced;
  const std::string request = "GET /chain HTTP/1.0\r\n\r\n";
  Command r = Client(SClient({"-showcerts"}), request, &traced);
  EXPECT_NE(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  EXPECT_EQ(Count(r.Output, "-----BEGIN CERTIFICATE-----"), 2u) << r.Output;
  EXPECT_NE(r.Output.find("CN = rynweb test intermediate"), std::string::npos);
  EXPECT_EQ(traced.substr(0, request.size()), request);
  EXPECT_NE(r.Output.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos) << r.Output;

  server_->put_LocalCertBag(CBstrString(""));
  r = Client(SClient({}), "GET /nochain HTTP/1.0\r\n\r\n", &traced);
  EXPECT_EQ(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find(" 404 Not Found"), std::string::npos) << r.Output;
  EXPECT_EQ(traced, "");
}

// AuthCertificate: a client certificate from the trusted root reaches the
// connection (its socket's peer certificate, the user's Certificate), a
// self-signed one ends the handshake, none is let through without one.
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
  // Keep-alive: the connection is still there once its answer is out.
  const std::string request = "GET /cert HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string traced, subject = "<unchecked>", peer = "<unchecked>";
    bool connected = false;
    Command r = Client(SClient(k.args), request, &traced, "GET /cert ", [&](IWebUser* user) {
      connected = true;
      ryn::ComPtr<IDispatch> object;
      EXPECT_EQ(user->get_Certificate(&object), S_OK);
      ryn::ComPtr<ICertificate> certificate;
      if (object) object->QueryInterface(IID_ICertificate, reinterpret_cast<void**>(&certificate));
      CBstrString text;
      if (certificate) certificate->get_Subject(text.Receive());
      subject = object ? (certificate ? text.ToMultiByte(1) : "<not a certificate>") : "";
      if (GetParam() == NoThreads) {
        auto* socket = static_cast<CWebUser*>(user)->ConnectionSocket;
        ASSERT_NE(socket, nullptr);
        EXPECT_EQ(socket->SslState, SslEstablished);
        peer = socket->PeerCertificate ? Cn(socket->PeerCertificate) : "";
      }
    });
    if (k.served) {
      EXPECT_TRUE(connected);
      EXPECT_EQ(traced.substr(0, request.size()), request);
      EXPECT_NE(r.Output.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << r.Output;
      if (*k.peer) {
        EXPECT_NE(subject.find(std::string("CN=") + k.peer), std::string::npos) << subject;
      } else {
        EXPECT_EQ(subject, "");
      }
      if (GetParam() == NoThreads) {
        EXPECT_EQ(peer, k.peer);
      }
    } else {
      EXPECT_FALSE(connected);
      EXPECT_EQ(traced, "");
      EXPECT_EQ(r.Output.find(" 404 Not Found"), std::string::npos) << r.Output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerTls, ::testing::Values(NoThreads, FullThreads), [](const auto& info) {
  return std::string(info.param == NoThreads ? "NoThreads" : "FullThreads");
});
