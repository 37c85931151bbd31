// The random method is the library's legacy interface; it is the one way to
// make the library draw its bytes from our source.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "transport/Certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rynplat/security.h"

namespace ryn::tls {

namespace {

int NoPassphrase(char*, int, int, void*) { return 0; }

BIO* TextBio(const char* text, size_t length) {
  if (!text || length == 0 || length > 0x7fffffff) return nullptr;
  return BIO_new_mem_buf(text, static_cast<int>(length));
}

// Chain files are read once and read again only when they change.
struct ChainFile {
  struct timespec mtime;
  off_t size;
  std::vector<X509*> certs;  // one reference each
};
constexpr size_t kMaxChainFiles = 8;
std::mutex g_ChainLock;
std::map<std::string, ChainFile>* g_Chains = nullptr;

void FreeCerts(std::vector<X509*>& certs) {
  for (X509* x : certs) X509_free(x);
  certs.clear();
}

std::vector<X509*> ReadChain(const char* path) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_file(path, "rb");
  if (!bio) return certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) certs.push_back(x);
  BIO_free(bio);
  return certs;
}

// Adds the file's certificates to the chain of the connection's current
// certificate while the cache lock is held.
void AddChain(SSL* ssl, X509* leaf, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(g_ChainLock);
  if (!g_Chains) g_Chains = new std::map<std::string, ChainFile>();
  auto it = g_Chains->find(path);
  if (it == g_Chains->end() || it->second.size != st.st_size || it->second.mtime.tv_sec != st.st_mtim.tv_sec ||
      it->second.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    if (it == g_Chains->end()) {
      if (g_Chains->size() >= kMaxChainFiles) {
        FreeCerts(g_Chains->begin()->second.certs);
        g_Chains->erase(g_Chains->begin());
      }
      it = g_Chains->emplace(path, ChainFile{}).first;
    }
    FreeCerts(it->second.certs);
    it->second.mtime = st.st_mtim;
    it->second.size = st.st_size;
    it->second.certs = ReadChain(path);
  }
  const auto& certs = it->second.certs;
  for (size_t i = 0; i < certs.size(); ++i) {
    // The file may start with the server certificate itself.
    if (i == 0 && leaf && X509_cmp(certs[0], leaf) == 0) continue;
    SSL_add1_chain_cert(ssl, certs[i]);
  }
}

X509_STORE* g_SharedTrust = nullptr;
std::once_flag g_SharedTrustOnce;

}  // namespace

EVP_PKEY* ReadPrivateKeyPem(const char* text, size_t length) {
  BIO* bio = TextBio(text, length);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

X509* ReadCertificatePem(const char* text, size_t length) {
  BIO* bio = TextBio(text, length);
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  return cert;
}

bool InstallCertificate(SSL* ssl, X509* cert, EVP_PKEY* key, const char* chainFile) {
  if (!ssl || !cert) return false;
  bool ok = SSL_use_certificate(ssl, cert) == 1;
  if (ok) {
    if (key) {
      // A key that does not fit is not reported here; the handshake fails.
      SSL_use_PrivateKey(ssl, key);
    } else {
      // The key only the system holds: an ordinary key object from its store.
      unsigned char* der = nullptr;
      int length = i2d_X509(cert, &der);
      EVP_PKEY* stored = length > 0 ? RynAcquireCertificateKey(der, static_cast<DWORD>(length)) : nullptr;
      OPENSSL_free(der);
      ok = stored && SSL_use_PrivateKey(ssl, stored) == 1;
      EVP_PKEY_free(stored);
    }
    if (ok && chainFile && *chainFile) AddChain(ssl, cert, chainFile);
  }
  ERR_clear_error();
  return ok;
}

X509_STORE* AttachTrustStore(SSL* ssl) {
  // One reference for the life of the process; connections share it.
  std::call_once(g_SharedTrustOnce, [] { g_SharedTrust = RynSystemTrustStore(); });
  if (!ssl || !g_SharedTrust) return nullptr;
  if (SSL_set1_verify_cert_store(ssl, g_SharedTrust) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return g_SharedTrust;
}

void SetClientVerification(SSL* ssl, bool requestPeer) {
  SSL_set_verify_depth(ssl, 10);
  SSL_set_verify(ssl, requestPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

void SetSessionContext(SSL* ssl) {
  // 31 bytes of the certificate's SHA-256 and one for the verify mode.
  unsigned char context[SSL_MAX_SID_CTX_LENGTH] = {};
  static_assert(sizeof context == 32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509* cert = SSL_get_certificate(ssl); cert && X509_digest(cert, EVP_sha256(), digest, &length) == 1)
    std::memcpy(context, digest, std::min<size_t>(length, sizeof context - 1));
  context[sizeof context - 1] = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) ? 1 : 0;
  SSL_set_session_id_context(ssl, context, sizeof context);
  ERR_clear_error();
}

int SocketRandBytes(unsigned char* buffer, int count) {
  if (count < 0) return 0;
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  BOOL ok = CryptGenRandom(prov, static_cast<DWORD>(count), buffer);
  CryptReleaseContext(prov, 0);
  return ok ? 1 : 0;
}

namespace {

std::mutex g_RandLock;
RAND_METHOD g_SocketRandMethod;
const RAND_METHOD* g_PreviousRandMethod = nullptr;
bool g_RandInstalled = false;

// The library must not keep a method whose code goes away with this
// component. At process exit the library has already cleaned up (and
// dropped the method) when this runs; it is then not touched again.
__attribute__((destructor)) void RestoreAtUnload() {
  if (OPENSSL_init_crypto(0, nullptr) == 1) RestoreRandMethod();
}

}  // namespace

void InstallSocketRandMethod() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::lock_guard<std::mutex> lock(g_RandLock);
  if (g_RandInstalled) return;
  const RAND_METHOD* current = RAND_get_rand_method();
  if (!current) return;
  g_PreviousRandMethod = current;
  g_SocketRandMethod = *current;
  g_SocketRandMethod.bytes = SocketRandBytes;
  if (RAND_set_rand_method(&g_SocketRandMethod) == 1) {
    g_RandInstalled = true;
    // The library's generator state behind the copied operations is made
    // now. Made first while the library cleans up at exit (a process that
    // never drew a byte, without the configuration file), it is leaked.
    RAND_status();
  }
  ERR_clear_error();
}

void RestoreRandMethod() {
  std::lock_guard<std::mutex> lock(g_RandLock);
  if (!g_RandInstalled) return;
  // A method someone installed after ours stays.
  if (RAND_get_rand_method() == &g_SocketRandMethod) RAND_set_rand_method(g_PreviousRandMethod);
  g_RandInstalled = false;
}

}  // namespace ryn::tls
