// TLS sessions resume only with the server and certificate that made them:
// real server objects in one process (which share the library's contexts),
// openssl s_client saving a session and offering it again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/WebUser.h"
#include "rynwebcert_i.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/tls/ComponentObjects.h"
#include "tests/integration/tls/TlsHarness.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

using harness::Create;

// One server object with NoThreads on the test's thread, and the
// certificate object it was given.
class TestServer {
 public:
  TestServer() {
    server_ = Create<IrynWebServerCom>(&DllGetClassObject, CLSID_rynWebServerCom, IID_IrynWebServerCom);
    server_->put_Secure(ProtAll);
    server_->put_BindIP(CBstrString("127.0.0.1"));
    server_->put_Threads(NoThreads);
  }
  ~TestServer() {
    server_->Stop();
    server_->Release();
    if (cert_) cert_->Release();
  }

  // A new certificate object with these files, then Start on a new port.
  bool Start(const std::string& certFile, const std::string& keyFile) {
    static const auto entry = harness::EntryPoint(RYNWEBCERT_PATH);
    if (cert_) cert_->Release();
    cert_ = Create<ICertificate>(entry, CLSID_Certificate, IID_ICertificate);
    if (!cert_ || cert_->LoadCertificateFile(CBstrString(certFile.c_str())) != S_OK ||
        cert_->LoadPrivateKeyFile(CBstrString(keyFile.c_str()), nullptr, VARIANT_FALSE) != S_OK ||
        server_->putref_Certificate(cert_) != S_OK)
      return false;
    server_->put_Port(0);
    if (server_->Start() != S_OK) return false;
    sockaddr_in a{};
    int length = sizeof a;
    if (ws::getsockname(Impl()->ListeningSocket->SocketHandle, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    return true;
  }
  void Stop() { server_->Stop(); }
  void AskForClientCertificates(bool ask) { server_->put_AuthenticationType(ask ? AuthCertificate : AuthNone); }

  // Runs s_client with `args`; the server ends each connection once its
  // handshake is done. The client's output.
  std::string Client(std::vector<std::string> args) {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                  "-ign_eof"};
    argv.insert(argv.end(), args.begin(), args.end());
    bool ended = false;
    harness::Command r = harness::Run(argv, "", 20, [&] {
      if (ended) return;
      ryn::ComPtr<IWebUsers> users;
      server_->get_Users(&users);
      ryn::ComPtr<IWebUser> user;
      if (FAILED(users->get_Item(0, &user)) || !user) return;
      auto* socket = static_cast<CWebUser*>(user.Get())->ConnectionSocket;
      if (socket && socket->SslState == SslEstablished) ended = SUCCEEDED(user->Disconnect());
    });
    return r.Output;
  }

 private:
  CrynWebServerCom* Impl() { return static_cast<CrynWebServerCom*>(server_); }

  IrynWebServerCom* server_ = nullptr;
  ICertificate* cert_ = nullptr;
  int port_ = 0;
};

}  // namespace

// For each kind of resumption: the TLS 1.2 session cache (no ticket), TLS 1.2
// tickets and TLS 1.3 tickets.
TEST(SessionResumption, OnlyWithTheServerAndCertificateThatMadeTheSession) {
  const auto& c = testcerts::Get();
  const std::string session = ::testing::TempDir() + "ryn-tls-session-" + std::to_string(getpid());
  const std::vector<std::string> kinds[] = {{"-tls1_2", "-no_ticket"}, {"-tls1_2"}, {"-tls1_3"}};
  for (const auto& kind : kinds) {
    const std::string version = kind[0] == "-tls1_2" ? "TLSv1.2" : "TLSv1.3";
    SCOPED_TRACE(kind.back());
    auto with = [&](const char* option) {
      std::vector<std::string> args = kind;
      args.insert(args.end(), {option, session});
      return args;
    };
    TestServer a, b;
    ASSERT_TRUE(a.Start(c.serverCert, c.serverKey));
    ASSERT_TRUE(b.Start(c.clientCert, c.clientKey));
    ::unlink(session.c_str());

    std::string out = a.Client(with("-sess_out"));
    ASSERT_NE(out.find("New, " + version), std::string::npos) << out;
    // The same server and certificate take the session back, also after a
    // restart.
    out = a.Client(with("-sess_in"));
    EXPECT_NE(out.find("Reused, " + version), std::string::npos) << out;
    a.Stop();
    ASSERT_TRUE(a.Start(c.serverCert, c.serverKey));
    out = a.Client(with("-sess_in"));
    EXPECT_NE(out.find("Reused, " + version), std::string::npos) << out;
    // Not once the server asks for client certificates, which the session
    // was made without.
    a.AskForClientCertificates(true);
    out = a.Client(with("-sess_in"));
    EXPECT_NE(out.find("New, " + version), std::string::npos) << out;
    a.AskForClientCertificates(false);

    // Another server object with another certificate: a full handshake, in
    // which the client sees that certificate.
    out = b.Client(with("-sess_in"));
    EXPECT_NE(out.find("New, " + version), std::string::npos) << out;
    EXPECT_NE(out.find("CN = rynweb test client"), std::string::npos) << out;

    // The same server restarted with another certificate.
    a.Stop();
    ASSERT_TRUE(a.Start(c.selfCert, c.selfKey));
    out = a.Client(with("-sess_in"));
    EXPECT_NE(out.find("New, " + version), std::string::npos) << out;
    EXPECT_NE(out.find("CN = rynweb self-signed client"), std::string::npos) << out;
  }
  ::unlink(session.c_str());
}
