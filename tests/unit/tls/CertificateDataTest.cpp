// What the certificate object holds and hands out.
#include "certificate/CertificateData.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>

#include "tests/unit/tls/TestCerts.h"

using ryn::cert::CertificateData;
using ryn::cert::Status;

namespace {

// Returns the certificate's binary encoding as a string that may hold zero bytes, so its length
// must come from size() and never from strlen.
std::string Der(X509* x) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself and leaves p at its start. The string copies
  // the bytes before OPENSSL_free gives that buffer back.
  int n = i2d_X509(x, &p);
  std::string out(reinterpret_cast<char*>(p), n);
  OPENSSL_free(p);
  return out;
}

}  // namespace

// One object goes through the whole sequence, so each step relies on the state left by the steps
// before it: the failed loads come first, then a certificate, then a key that must match it.
TEST(CertificateData, CertificateAndKeyFromFiles) {
  const auto& c = testcerts::Get();
  CertificateData d;
  std::string text;
  EXPECT_EQ(d.CertificatePem(text), Status::NoCertificate);
  EXPECT_FALSE(d.HasPrivateKey());
  EXPECT_EQ(d.LoadCertificateFile(c.dir + "/missing.pem"), Status::FileError);
  // The key file exists and can be read but holds no certificate, so this status tells wrong
  // content apart from the FileError of a missing file.
  EXPECT_EQ(d.LoadCertificateFile(c.serverKey), Status::BadCertificate);
  ASSERT_EQ(d.LoadCertificateFile(c.serverCert), Status::Ok);
  // A sound key that belongs to another certificate. It is refused and not kept, which the next
  // line checks.
  EXPECT_EQ(d.LoadPrivateKeyFile(c.clientKey, ""), Status::KeyMismatch);
  EXPECT_FALSE(d.HasPrivateKey());
  ASSERT_EQ(d.LoadPrivateKeyFile(c.serverKey, ""), Status::Ok);
  EXPECT_TRUE(d.HasPrivateKey());

  ASSERT_EQ(d.CertificatePem(text), Status::Ok);
  // WriteCert puts nothing but the PEM block in the file, so the text handed out must equal the
  // file byte for byte.
  EXPECT_EQ(text, testcerts::ReadFile(c.serverCert));
  ASSERT_EQ(d.PrivateKeyPem(text), Status::Ok);
  EXPECT_EQ(text, testcerts::ReadFile(c.serverKey));
  // MakeCert adds O first and CN second; the expected text lists them the other way round.
  EXPECT_EQ(d.Subject(), "CN=localhost,O=rynweb tests");
  EXPECT_EQ(d.Issuer(), "CN=rynweb test intermediate,O=rynweb tests");
  EXPECT_EQ(d.SerialNumber(), "03");
  // The keys are random, so the digest differs between generated sets and only its length can be
  // compared.
  EXPECT_EQ(d.Fingerprint().size(), 64u);
  EXPECT_GT(d.ValidTo(), d.ValidFrom());
  EXPECT_GT(d.ValidFrom(), 40000.0);  // after 2009
}

// The pass phrase decides what happens to the same file: an empty one keeps the encrypted text, a
// wrong one gives BadKey and the right one stores decrypted text.
TEST(CertificateData, EncryptedKeys) {
  const auto& c = testcerts::Get();
  CertificateData d;
  ASSERT_EQ(d.LoadCertificateFile(c.serverCert), Status::Ok);
  // Without a pass phrase the text is kept as given: the server cannot use
  // it and says so at Start.
  ASSERT_EQ(d.LoadPrivateKeyFile(c.serverKeyEncrypted, ""), Status::Ok);
  std::string text;
  ASSERT_EQ(d.PrivateKeyPem(text), Status::Ok);
  EXPECT_NE(text.find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(d.LoadPrivateKeyFile(c.serverKeyEncrypted, "wrong"), Status::BadKey);
  // With the pass phrase it is kept decrypted.
  ASSERT_EQ(d.LoadPrivateKeyFile(c.serverKeyEncrypted, "secret"), Status::Ok);
  ASSERT_EQ(d.PrivateKeyPem(text), Status::Ok);
  EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
  // The BIO reads straight from text without copying it, so text must stay alive and unchanged
  // until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_EQ(X509_check_private_key(d.Certificate(), key), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(d.SetPrivateKeyPem("not a key", ""), Status::BadKey);
}

TEST(CertificateData, KeyKeptInTheStore) {
  const auto& c = testcerts::Get();
  CertificateData d;
  EXPECT_EQ(d.KeepKeyFileInStore(c.serverKey), Status::NoCertificate);
  ASSERT_EQ(d.LoadCertificateFile(c.serverCert), Status::Ok);
  // The key store is shared by the objects of the process, so this also relies on no other test
  // leaving a registration for the server certificate behind.
  EXPECT_EQ(d.QueryStoredKey(), Status::NoKey);
  // LoadPrivateKeyFile answers KeyMismatch for this same pair; through the store the refusal comes
  // back as StoreError.
  EXPECT_EQ(d.KeepKeyFileInStore(c.clientKey), Status::StoreError);
  ASSERT_EQ(d.KeepKeyFileInStore(c.serverKey), Status::Ok);
  EXPECT_TRUE(d.HasPrivateKey());
  std::string text;
  // A key in the store counts as present but has no text to hand out, so HasPrivateKey is true
  // while PrivateKeyPem gives NoKey.
  EXPECT_EQ(d.PrivateKeyPem(text), Status::NoKey);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(d.QueryStoredKey(), Status::Ok);
}

// An object takes its registration back when it lets go of the stored key,
// and only its own: another object's registration for the same certificate
// stays.
TEST(CertificateData, StoredKeyGoesWithItsObject) {
  const auto& c = testcerts::Get();
  const std::string keyText = testcerts::ReadFile(c.serverKey);
  // The probe loads the certificate but registers no key, so its queries show what the other
  // objects have left in the store.
  CertificateData probe;
  ASSERT_EQ(probe.LoadCertificateFile(c.serverCert), Status::Ok);
  struct Case {
    const char* name;
    // Takes the owning pointer by reference, so that a case can end the object itself as well as
    // call it.
    std::function<void(std::unique_ptr<CertificateData>&)> letGo;
  } const cases[] = {
      {"its end", [](auto& d) { d.reset(); }},
      {"a key as text", [&](auto& d) { ASSERT_EQ(d->SetPrivateKeyPem(keyText, ""), Status::Ok); }},
      {"another certificate", [&](auto& d) { ASSERT_EQ(d->LoadCertificateFile(c.clientCert), Status::Ok); }},
      {"the certificate again", [&](auto& d) { ASSERT_EQ(d->LoadCertificateFile(c.serverCert), Status::Ok); }},
  };
  // Each round starts and ends with no registration. The object registers twice but holds one, and
  // the inner object adds one and takes it back, so the probe still finds the key. After letGo
  // none is left; had the second call added a registration instead of replacing the first, the
  // last query would still say Ok.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto d = std::make_unique<CertificateData>();
    ASSERT_EQ(d->LoadCertificateFile(c.serverCert), Status::Ok);
    ASSERT_EQ(d->KeepKeyFileInStore(c.serverKey), Status::Ok);
    // Registering again replaces the object's registration.
    ASSERT_EQ(d->KeepKeyFileInStore(c.serverKey), Status::Ok);
    {
      CertificateData other;
      ASSERT_EQ(other.LoadCertificateFile(c.serverCert), Status::Ok);
      ASSERT_EQ(other.KeepKeyFileInStore(c.serverKey), Status::Ok);
    }
    EXPECT_EQ(probe.QueryStoredKey(), Status::Ok);
    k.letGo(d);
    EXPECT_EQ(probe.QueryStoredKey(), Status::NoKey);
  }
}

TEST(CertificateData, CopyOfAContext) {
  const auto& c = testcerts::Get();
  CertificateData source;
  ASSERT_EQ(source.LoadCertificateFile(c.clientCert), Status::Ok);
  std::string der = Der(source.Certificate());
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()));
  ASSERT_NE(ctx, nullptr);
  CertificateData d;
  ASSERT_EQ(d.SetFromContext(ctx), Status::Ok);
  CertFreeCertificateContext(ctx);  // the object keeps its own copy
  EXPECT_EQ(d.Subject(), "CN=rynweb test client,O=rynweb tests");
  // The context was built from certificate bytes alone, so no key comes with it.
  EXPECT_FALSE(d.HasPrivateKey());
  // A null context is refused without dropping the certificate set before, as the next line shows.
  EXPECT_EQ(d.SetFromContext(nullptr), Status::BadCertificate);
  EXPECT_TRUE(d.HasCertificate());
}
