// A host in a process of its own, started with OPENSSL_CONF naming a file
// that allows one key-exchange group only. It loads both components, starts
// a TLS server and lets a client offer X25519 alone; it exits 0 when that
// client completes a TLS 1.3 handshake, 1 when it does not.
//
//   tls_config_probe <first> <certificate file> <key file>
//
// <first> says which component loads and works first: "server" (a server
// object is made) or "certificate" (a certificate object reads its PEM
// files before the web server component is even loaded). "loaded" is the
// control: the probe itself loads the file, as the library would if it read
// the machine's configuration, so the handshake must fail.
//
// The probe links neither component and makes no TLS call of its own, so
// that only the components decide whether the file is read.
#include <netinet/in.h>
#include <openssl/conf.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rynwebcert_i.h"
#include "rynwebserver_i.h"
#include "tests/integration/tls/ChildProcess.h"
#include "tests/integration/tls/ComponentObjects.h"

namespace {

using harness::Create;
using harness::EntryPoint;

BSTR Text(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The server's listening socket, found among the process's descriptors.
int ListeningPort() {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET)
      return ntohs(a.sin_port);
  }
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "probe: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: tls_config_probe server|certificate|loaded CERT KEY");
  const std::string first = argv[1];
  if (first == "loaded" && CONF_modules_load_file(std::getenv("OPENSSL_CONF"), nullptr, 0) != 1)
    return Fail("the configuration file does not load");

  IrynWebServerCom* server = nullptr;
  ICertificate* cert = nullptr;
  auto makeServer = [&] {
    server = Create<IrynWebServerCom>(EntryPoint(RYNWEBSERVER_PATH), CLSID_rynWebServerCom, IID_IrynWebServerCom);
  };
  auto makeCertificate = [&] {
    cert = Create<ICertificate>(EntryPoint(RYNWEBCERT_PATH), CLSID_Certificate, IID_ICertificate);
    BSTR certFile = Text(argv[2]), keyFile = Text(argv[3]);
    bool ok = cert && cert->LoadCertificateFile(certFile) == S_OK &&
              cert->LoadPrivateKeyFile(keyFile, nullptr, VARIANT_FALSE) == S_OK;
    SysFreeString(certFile);
    SysFreeString(keyFile);
    return ok;
  };
  bool loaded;
  if (first == "certificate") {
    loaded = makeCertificate();
    makeServer();
  } else {
    makeServer();
    loaded = makeCertificate();
  }
  if (!server || !loaded) return Fail("objects not made");

  BSTR bindIp = Text("127.0.0.1");
  server->put_Secure(ProtAll);
  server->put_BindIP(bindIp);
  server->put_Port(0);
  server->put_Threads(NoThreads);
  SysFreeString(bindIp);
  if (server->putref_Certificate(cert) != S_OK || server->Start() != S_OK) return Fail("server not started");
  const int port = ListeningPort();
  if (!port) return Fail("no listening socket");

  // The client must not read the restricting file itself.
  harness::Command r = harness::Run({"env", "-u", "OPENSSL_CONF", "openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-tls1_3", "-groups", "X25519"},
                                    "", 20);
  std::fputs(r.Output.c_str(), stdout);
  server->Stop();
  server->Release();
  cert->Release();
  return r.Output.find("New, TLSv1.3") != std::string::npos ? 0 : 1;
}
