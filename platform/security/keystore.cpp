// Keys the system holds: certificate fingerprint (SHA-256 of the DER) to a
// key read from the file that the host registered, and the reader of such
// files that leaves no copy of the text behind.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "rynplat/security.h"

namespace {

bool Fingerprint(const BYTE* der, DWORD length, std::string& out) {
  if (!der || length == 0) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_Digest(der, length, md, &mdLength, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<char*>(md), mdLength);
  return true;
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return 0; }

EVP_PKEY* ReadKeyFile(LPCSTR path) {
  BIO* text = RynReadSecretFile(path);
  EVP_PKEY* key = text ? PEM_read_bio_PrivateKey(text, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(text);
  return key;
}

struct StoredKey {
  EVP_PKEY* key;  // one reference
  int holders;    // registrations not yet taken back
};

std::mutex g_KeysLock;
std::map<std::string, StoredKey>* g_Keys = nullptr;

// Secret files are never larger than this; a bigger one (or a device that
// never ends) is refused.
constexpr size_t kMaxSecretFile = 1 << 20;

}  // namespace

extern "C" {

RYNPLAT_API BIO* RynReadSecretFile(LPCSTR path) {
  if (!path) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // read(2) through one piece on the stack, wiped at the end; the BIO wipes
  // its own buffer whenever it moves or frees it. No stream buffer is used.
  BIO* bio = BIO_new(BIO_s_secmem());
  char piece[4096];
  size_t total = 0;
  bool ok = bio != nullptr;
  if (ok) BIO_set_mem_eof_return(bio, 0);  // the end reads as the end, not "retry"
  while (ok) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    total += static_cast<size_t>(n);
    ok = total <= kMaxSecretFile && BIO_write(bio, piece, static_cast<int>(n)) == n;
  }
  OPENSSL_cleanse(piece, sizeof piece);
  ::close(fd);
  if (!ok) {
    BIO_free(bio);
    bio = nullptr;
  }
  ERR_clear_error();
  return bio;
}

RYNPLAT_API BOOL RynRegisterCertificateKey(const BYTE* certDer, DWORD certLength, LPCSTR keyFile) {
  std::string id;
  if (!keyFile || !Fingerprint(certDer, certLength, id)) return FALSE;
  const unsigned char* p = certDer;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certLength));
  EVP_PKEY* key = cert ? ReadKeyFile(keyFile) : nullptr;
  bool ok = key && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  ERR_clear_error();
  if (!ok) {
    EVP_PKEY_free(key);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_KeysLock);
  if (!g_Keys) g_Keys = new std::map<std::string, StoredKey>();
  auto [it, added] = g_Keys->emplace(id, StoredKey{key, 1});
  if (!added) {
    // The newest file serves; both fit the same certificate.
    EVP_PKEY_free(it->second.key);
    it->second.key = key;
    ++it->second.holders;
  }
  return TRUE;
}

RYNPLAT_API BOOL RynUnregisterCertificateKey(const BYTE* certDer, DWORD certLength) {
  std::string id;
  if (!Fingerprint(certDer, certLength, id)) return FALSE;
  std::lock_guard<std::mutex> lock(g_KeysLock);
  if (!g_Keys) return FALSE;
  auto it = g_Keys->find(id);
  if (it == g_Keys->end()) return FALSE;
  if (--it->second.holders == 0) {
    EVP_PKEY_free(it->second.key);
    g_Keys->erase(it);
  }
  return TRUE;
}

RYNPLAT_API EVP_PKEY* RynAcquireCertificateKey(const BYTE* certDer, DWORD certLength) {
  std::string id;
  if (!Fingerprint(certDer, certLength, id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_KeysLock);
  if (!g_Keys) return nullptr;
  auto it = g_Keys->find(id);
  if (it == g_Keys->end() || EVP_PKEY_up_ref(it->second.key) != 1) return nullptr;
  return it->second.key;
}

}  // extern "C"
