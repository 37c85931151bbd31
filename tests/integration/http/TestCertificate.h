// TLS for a started test server: the certificate component registered in a
// private registry for the test (the engine makes a certificate object per
// request through it), and the configure step that gives a server the test
// server certificate, its chain and Secure. Needs RYNWEBCERT_PATH and
// TESTCERTS_DIR.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/BstrString.h"
#include "rynplat/com.h"
#include "rynwebcert_i.h"
#include "rynwebserver_i.h"
#include "tests/integration/frame/PrivateRegistry.h"
#include "tests/unit/tls/TestCerts.h"

namespace httptest {

// Construct inside a test (SetUp or the body): the registry is the test's.
class CertificateComponent {
 public:
  CertificateComponent() {
    testcerts::TrustTestRoot();
    void* library = dlopen(RYNWEBCERT_PATH, RTLD_NOW);
    auto registerServer = library ? reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer")) : nullptr;
    registered_ = registerServer && registerServer() == S_OK;
  }
  bool Registered() const { return registered_; }

 private:
  PrivateRegistry registry_;
  bool registered_ = false;
};

// For ServerOptions::configure: the server serves TLS with the test server
// certificate and its chain.
inline void ServeTestCertificate(IrynWebServerCom* s, SecureProtocols secure = ProtAll) {
  const auto& c = testcerts::Get();
  ryn::ComPtr<ICertificate> cert;
  ASSERT_EQ(CoCreateInstance(CLSID_Certificate, nullptr, CLSCTX_INPROC_SERVER, IID_ICertificate,
                             reinterpret_cast<void**>(&cert)),
            S_OK);
  cert->LoadCertificateFile(CBstrString(c.serverCert.c_str()));
  cert->LoadPrivateKeyFile(CBstrString(c.serverKey.c_str()), nullptr, VARIANT_FALSE);
  s->putref_Certificate(cert);
  // Secure first: it sets the port to its protocol's default.
  s->put_Secure(secure);
  s->put_LocalCertBag(CBstrString(c.chain.c_str()));
}

}  // namespace httptest
