// Start of a secure server with the certificate component: what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rynwebcert_i.h"
#include "rynwebserver_i.h"
#include "tests/integration/tls/ComponentObjects.h"
#include "tests/unit/tls/TestCerts.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

using harness::Create;

// Widens byte by byte, which is right for ASCII text only. The caller owns the result and frees it
// with SysFreeString.
BSTR Text(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Each test gets its own server and certificate object, set up but not yet joined: only Load hands
// the certificate to the server.
class SecureStart : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Create<IrynWebServerCom>(&DllGetClassObject, CLSID_rynWebServerCom, IID_IrynWebServerCom);
    ASSERT_NE(server_, nullptr);
    // The certificate component's own entry point (this process also has the
    // web server component's).
    auto entry = harness::EntryPoint(RYNWEBCERT_PATH);
    ASSERT_NE(entry, nullptr);
    cert_ = Create<ICertificate>(entry, CLSID_Certificate, IID_ICertificate);
    ASSERT_NE(cert_, nullptr);
    // Secure first: it sets Port to its protocol's default (443).
    ASSERT_EQ(server_->put_Secure(ProtTLS1), S_OK);
    // Port 0 lets the system pick a free port, so the tests need neither the right to bind 443 nor
    // a fixed port.
    ASSERT_EQ(server_->put_Port(0), S_OK);
    ASSERT_EQ(server_->put_BindIP(bindIp_), S_OK);
  }
  // Runs even when an ASSERT ended SetUp early, hence the null checks.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      server_->Release();
    }
    if (cert_) cert_->Release();
    SysFreeString(bindIp_);
  }
  // The key is loaded without a passphrase. An encrypted one must still load with S_OK here; its
  // error is expected from Start.
  void Load(const std::string& certFile, const std::string& keyFile) {
    BSTR c = Text(certFile), k = Text(keyFile);
    ASSERT_EQ(cert_->LoadCertificateFile(c), S_OK);
    ASSERT_EQ(cert_->LoadPrivateKeyFile(k, nullptr, VARIANT_FALSE), S_OK);
    SysFreeString(c);
    SysFreeString(k);
    ASSERT_EQ(server_->putref_Certificate(cert_), S_OK);
  }
  // Starts from VARIANT_TRUE, so a getter that writes nothing cannot satisfy a test expecting
  // VARIANT_FALSE.
  VARIANT_BOOL Activated() {
    VARIANT_BOOL on = VARIANT_TRUE;
    server_->get_Activated(&on);
    return on;
  }

  IrynWebServerCom* server_ = nullptr;
  ICertificate* cert_ = nullptr;
  BSTR bindIp_ = Text("127.0.0.1");
};

}  // namespace

TEST_F(SecureStart, WithoutCertificate) {
  // The low word, 0x7533, is 30003 in decimal.
  EXPECT_EQ(server_->Start(), static_cast<HRESULT>(0x800A7533));
  EXPECT_EQ(Activated(), VARIANT_FALSE);
}

TEST_F(SecureStart, EncryptedKeyWithoutPassphraseFailsAtOnce) {
  const auto& c = testcerts::Get();
  Load(c.serverCert, c.serverKeyEncrypted);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Start(), MakeControlError(30005));
  // A Start that waited for someone to type the passphrase would overrun this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(Activated(), VARIANT_FALSE);
}

TEST_F(SecureStart, CertificateAndKeyOrKeyInTheStore) {
  const auto& c = testcerts::Get();
  Load(c.serverCert, c.serverKey);
  EXPECT_EQ(server_->Start(), S_OK);
  EXPECT_EQ(Activated(), VARIANT_TRUE);
  server_->Stop();

  // The key kept by the system: the server starts without the key text.
  BSTR k = Text(c.serverKey);
  // The server still holds this certificate object, so only its key is loaded again, without
  // another putref_Certificate.
  ASSERT_EQ(cert_->LoadPrivateKeyFile(k, nullptr, VARIANT_TRUE), S_OK);
  SysFreeString(k);
  EXPECT_EQ(server_->Start(), S_OK);
  EXPECT_EQ(Activated(), VARIANT_TRUE);
}
