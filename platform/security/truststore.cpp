// The system trust store: one X509_STORE over OpenSSL's default verify
// paths (SSL_CERT_FILE / SSL_CERT_DIR when set), made once per process.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "rynplat/security.h"

namespace {

std::once_flag g_TrustOnce;
X509_STORE* g_Trust = nullptr;  // kept for the life of the process

void LoadTrust() {
  X509_STORE* store = X509_STORE_new();
  if (store && X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  // Unreadable locations are not fatal; they just add nothing.
  ERR_clear_error();
  g_Trust = store;
}

}  // namespace

extern "C" RYNPLAT_API X509_STORE* RynSystemTrustStore(void) {
  std::call_once(g_TrustOnce, LoadTrust);
  if (!g_Trust || X509_STORE_up_ref(g_Trust) != 1) return nullptr;
  return g_Trust;
}
