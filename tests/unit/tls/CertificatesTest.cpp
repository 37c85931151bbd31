// Installing certificates, keys and chains in connections; the random
// method.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "transport/Certificates.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <fstream>

#include "rynplat/security.h"
#include "transport/TlsMethods.h"
#include "tests/unit/tls/TestCerts.h"

using namespace ryn::tls;

namespace {

X509* LoadCert(const std::string& path) {
  std::string pem = testcerts::ReadFile(path);
  return ReadCertificatePem(pem.data(), pem.size());
}

EVP_PKEY* LoadKey(const std::string& path) {
  std::string pem = testcerts::ReadFile(path);
  return ReadPrivateKeyPem(pem.data(), pem.size());
}

struct Connection {
  SSL_CTX* ctx = NewServerContext(kProtNoSSL, nullptr);
  SSL* ssl = SSL_new(ctx);
  ~Connection() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  int ChainLength() {
    STACK_OF(X509)* chain = nullptr;
    SSL_get0_chain_certs(ssl, &chain);
    return chain ? sk_X509_num(chain) : 0;
  }
};

}  // namespace

TEST(TlsCertificates, PemReadersNeverPrompt) {
  const auto& c = testcerts::Get();
  EVP_PKEY* key = LoadKey(c.serverKey);
  EXPECT_NE(key, nullptr);
  EVP_PKEY_free(key);
  // An encrypted key does not load, and nothing waits for a pass phrase.
  EXPECT_EQ(LoadKey(c.serverKeyEncrypted), nullptr);
  EXPECT_EQ(ReadPrivateKeyPem("garbage", 7), nullptr);
  EXPECT_EQ(ReadPrivateKeyPem(nullptr, 0), nullptr);
  EXPECT_EQ(ReadCertificatePem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 60), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsCertificates, CertificateKeyAndChainOnTheConnection) {
  const auto& c = testcerts::Get();
  X509* cert = LoadCert(c.serverCert);
  EVP_PKEY* key = LoadKey(c.serverKey);
  ASSERT_TRUE(cert && key);

  // The chain file reaches the connection itself.
  {
    Connection conn;
    EXPECT_TRUE(InstallCertificate(conn.ssl, cert, key, c.chain.c_str()));
    EXPECT_EQ(X509_cmp(SSL_get_certificate(conn.ssl), cert), 0);
    EXPECT_EQ(SSL_check_private_key(conn.ssl), 1);
    EXPECT_EQ(conn.ChainLength(), 1);
    // The context the connection was made from is untouched.
    EXPECT_EQ(SSL_CTX_get0_certificate(conn.ctx), nullptr);
  }
  // A chain file that starts with the server certificate: only the rest.
  std::string both = c.dir + "/leaf-and-chain.pem";
  std::ofstream(both) << testcerts::ReadFile(c.serverCert) << testcerts::ReadFile(c.chain);
  // Missing, empty or no chain file: the certificate alone.
  struct Case {
    std::string path;
    int chain;
  } cases[] = {{both, 1}, {c.dir + "/missing.pem", 0}, {"", 0}, {c.dir, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    Connection conn;
    EXPECT_TRUE(InstallCertificate(conn.ssl, cert, key, k.path.c_str()));
    EXPECT_EQ(conn.ChainLength(), k.chain);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TlsCertificates, MissingKeyComesFromTheKeyStore) {
  const auto& c = testcerts::Get();
  X509* cert = LoadCert(c.serverCert);
  {
    Connection conn;
    EXPECT_FALSE(InstallCertificate(conn.ssl, cert, nullptr, nullptr));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  ASSERT_TRUE(RynRegisterCertificateKey(der, n, c.serverKey.c_str()));
  {
    Connection conn;
    EXPECT_TRUE(InstallCertificate(conn.ssl, cert, nullptr, nullptr));
    EXPECT_EQ(SSL_check_private_key(conn.ssl), 1);
  }
  RynUnregisterCertificateKey(der, n);
  OPENSSL_free(der);
  X509_free(cert);
}

TEST(TlsCertificates, RandomMethodDrawsFromThePlatform) {
  const RAND_METHOD* before = RAND_get_rand_method();
  InstallSocketRandMethod();
  const RAND_METHOD* installed = RAND_get_rand_method();
  ASSERT_NE(installed, before);
  EXPECT_EQ(installed->bytes, &SocketRandBytes);
  InstallSocketRandMethod();  // once per process
  EXPECT_EQ(RAND_get_rand_method(), installed);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_EQ(RAND_bytes(a, sizeof a), 1);
  EXPECT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(SocketRandBytes(a, -1), 0);
  RestoreRandMethod();
  EXPECT_EQ(RAND_get_rand_method(), before);
}

// The method's code leaves with the library that holds it: once that library
// is unloaded the TLS library is back on the method it had, and works.
TEST(TlsCertificates, RandomMethodGoesWithItsLibrary) {
  const RAND_METHOD* before = RAND_get_rand_method();
  void* probe = dlopen(RAND_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto install = reinterpret_cast<void (*)()>(dlsym(probe, "ProbeInstallRandMethod"));
  ASSERT_NE(install, nullptr);
  install();
  EXPECT_NE(RAND_get_rand_method(), before);
  dlclose(probe);
  if (dlopen(RAND_PROBE_PATH, RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "the library stayed loaded";
  EXPECT_EQ(RAND_get_rand_method(), before);
  unsigned char a[16];
  EXPECT_EQ(RAND_bytes(a, sizeof a), 1);
}
