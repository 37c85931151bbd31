// The platform's random source, certificate contexts, trust store and key
// store.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "rynplat/security.h"
#include "tests/unit/tls/TestCerts.h"

namespace {

// Reads a PEM file and encodes its certificate again as plain DER, the form that the context and
// key store functions take as pointer and length. The vector owns its copy, so the OpenSSL buffer
// and the certificate are freed before returning.
std::vector<BYTE> Der(const std::string& pemPath) {
  std::string pem = testcerts::ReadFile(pemPath);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<BYTE> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// d2i_X509 moves the pointer it is given past the bytes it read, hence the local p. The caller
// frees the result.
X509* Decode(const std::vector<BYTE>& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

TEST(PlatformRandom, VerifyContextOnly) {
  // Starts at a non-zero value, so the check for 0 proves that the failed call cleared the handle.
  HCRYPTPROV prov = 1;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "container", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(prov, 0u);
  // Neither condition is enough alone: a named container fails even with CRYPT_VERIFYCONTEXT, and
  // no name fails without that flag.
  EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  BYTE a[64] = {}, b[64] = {};
  ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
  // A large request is filled completely, across short reads.
  std::vector<BYTE> big(1 << 20, 0);
  ASSERT_TRUE(CryptGenRandom(prov, static_cast<DWORD>(big.size()), big.data()));
  // Random data has about 4096 / 256 = 16 zero bytes in the last 4096, while a tail left unfilled
  // would have 4096. The limit of 64 separates the two with a wide margin.
  size_t zeros = 0;
  for (size_t i = big.size() - 4096; i < big.size(); ++i) zeros += big[i] == 0;
  EXPECT_LT(zeros, 64u);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_FALSE(CryptGenRandom(prov + 1, sizeof a, a));
}

TEST(PlatformCertContext, HoldsACopyOfOneCertificate) {
  std::vector<BYTE> der = Der(testcerts::Get().clientCert);
  std::vector<BYTE> copy = der;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, copy.data(),
                                                    static_cast<DWORD>(copy.size()));
  ASSERT_NE(ctx, nullptr);
  // Overwrites the caller's buffer, so the comparison below holds only if the context made its own
  // copy.
  copy.assign(copy.size(), 0);
  // Must stop the test on a difference, because memcmp then reads der.size() bytes from the
  // context.
  ASSERT_EQ(ctx->cbCertEncoded, der.size());
  EXPECT_EQ(memcmp(ctx->pbCertEncoded, der.data(), der.size()), 0);
  EXPECT_TRUE(CertFreeCertificateContext(ctx));

  // Truncated, padded or missing bytes make no context.
  std::vector<BYTE> padded = der;
  padded.push_back(0);
  // The padded case holds a complete certificate and one byte more. A DER decoder stops at the
  // certificate's end without complaint, so it is refused only if the whole length has to be used
  // up.
  struct Case {
    const BYTE* p;
    size_t n;
  } bad[] = {{der.data(), der.size() - 1}, {padded.data(), padded.size()}, {der.data(), 0}, {nullptr, 10}};
  for (const auto& c : bad)
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, c.p, static_cast<DWORD>(c.n)), nullptr) << c.n;
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(PlatformTrustStore, SharedStoreFromDefaultPaths) {
  // Sets SSL_CERT_FILE, so it has to come before the first request for the store.
  testcerts::TrustTestRoot();
  X509_STORE* a = RynSystemTrustStore();
  X509_STORE* b = RynSystemTrustStore();
  ASSERT_NE(a, nullptr);
  // Both calls give the same store, yet each result is freed below: every call hands out a
  // reference of its own.
  EXPECT_EQ(a, b);
  // Verifies without extra intermediates, so a certificate passes only if the store alone
  // completes its chain. The client certificate is issued directly by the trusted root; the
  // self-signed one has no issuer in the store.
  auto verifies = [&](const std::string& pem) {
    X509* x = Decode(Der(pem));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, a, x, nullptr);
    bool ok = X509_verify_cert(ctx) == 1;
    // The verification context only borrows the certificate, so it is freed first.
    X509_STORE_CTX_free(ctx);
    X509_free(x);
    return ok;
  };
  EXPECT_TRUE(verifies(testcerts::Get().clientCert));
  EXPECT_FALSE(verifies(testcerts::Get().selfCert));
  X509_STORE_free(a);
  X509_STORE_free(b);
}

TEST(PlatformKeyStore, RegisteredKeyComesBackForItsCertificate) {
  const auto& certs = testcerts::Get();
  std::vector<BYTE> server = Der(certs.serverCert);
  std::vector<BYTE> client = Der(certs.clientCert);
  DWORD n = static_cast<DWORD>(server.size());
  EXPECT_EQ(RynAcquireCertificateKey(server.data(), n), nullptr);
  // Keys that do not fit, do not exist or need a pass phrase are refused.
  EXPECT_FALSE(RynRegisterCertificateKey(server.data(), n, certs.clientKey.c_str()));
  EXPECT_FALSE(RynRegisterCertificateKey(server.data(), n, (certs.dir + "/missing.key").c_str()));
  EXPECT_FALSE(RynRegisterCertificateKey(server.data(), n, certs.serverKeyEncrypted.c_str()));
  EXPECT_FALSE(RynRegisterCertificateKey(server.data(), n, nullptr));

  ASSERT_TRUE(RynRegisterCertificateKey(server.data(), n, certs.serverKey.c_str()));
  EVP_PKEY* key = RynAcquireCertificateKey(server.data(), n);
  ASSERT_NE(key, nullptr);
  X509* x = Decode(server);
  EXPECT_EQ(X509_check_private_key(x, key), 1);
  X509_free(x);
  // Gives back only the caller's reference; the registration stays until it is taken back.
  EVP_PKEY_free(key);
  EXPECT_EQ(RynAcquireCertificateKey(client.data(), static_cast<DWORD>(client.size())), nullptr);

  // Each registration holds the key until it is taken back.
  ASSERT_TRUE(RynRegisterCertificateKey(server.data(), n, certs.serverKey.c_str()));
  // Two registrations exist by now. The first removal leaves one, so the key is still found; the
  // second removes it, and a third has nothing to take back and returns false.
  EXPECT_TRUE(RynUnregisterCertificateKey(server.data(), n));
  key = RynAcquireCertificateKey(server.data(), n);
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
  EXPECT_TRUE(RynUnregisterCertificateKey(server.data(), n));
  EXPECT_FALSE(RynUnregisterCertificateKey(server.data(), n));
  EXPECT_EQ(RynAcquireCertificateKey(server.data(), n), nullptr);
}

TEST(PlatformKeyStore, SecretFileReader) {
  const auto& certs = testcerts::Get();
  BIO* bio = RynReadSecretFile(certs.serverKey.c_str());
  ASSERT_NE(bio, nullptr);
  char* data = nullptr;
  // Looks into the BIO's own buffer without consuming it, so the PEM reader below still starts at
  // the first byte.
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(std::string(data, static_cast<size_t>(n)), testcerts::ReadFile(certs.serverKey));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
  // The end of the bytes reads as the end, not as "try again".
  char c;
  // The file is a single PEM block, so reading the key has used up its bytes.
  EXPECT_EQ(BIO_read(bio, &c, 1), 0);
  EXPECT_FALSE(BIO_should_retry(bio));
  BIO_free(bio);
  // Missing files, folders and files without end (or beyond 1 MiB) are
  // refused.
  for (const std::string& path : {certs.dir + "/missing.key", certs.dir, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RynReadSecretFile(path.c_str()), nullptr);
  }
  EXPECT_EQ(RynReadSecretFile(nullptr), nullptr);
}
