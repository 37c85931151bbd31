// Keys the system holds: certificate fingerprint (SHA-256 of the DER) to a
// key read from the file that the host registered.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "rynplat/security.h"

namespace {

std::mutex g_KeysLock;
std::map<std::string, EVP_PKEY*>* g_Keys = nullptr;  // owns one reference each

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
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, NoPassphrase, nullptr);
  std::fclose(f);
  return key;
}

}  // namespace

extern "C" {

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
  if (!g_Keys) g_Keys = new std::map<std::string, EVP_PKEY*>();
  auto [it, added] = g_Keys->emplace(id, key);
  if (!added) {
    EVP_PKEY_free(it->second);
    it->second = key;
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
  EVP_PKEY_free(it->second);
  g_Keys->erase(it);
  return TRUE;
}

RYNPLAT_API EVP_PKEY* RynAcquireCertificateKey(const BYTE* certDer, DWORD certLength) {
  std::string id;
  if (!Fingerprint(certDer, certLength, id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_KeysLock);
  if (!g_Keys) return nullptr;
  auto it = g_Keys->find(id);
  if (it == g_Keys->end() || EVP_PKEY_up_ref(it->second) != 1) return nullptr;
  return it->second;
}

}  // extern "C"
