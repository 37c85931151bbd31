#include "transport/TlsMethods.h"

#include <openssl/err.h>

#include <mutex>
#include <vector>

namespace ryn::tls {

void InitializeLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
}

namespace {

// At load, before any object of the component exists: whatever touches the
// library first decides whether it reads the configuration.
__attribute__((constructor)) void InitializeAtLoad() { InitializeLibrary(); }

}  // namespace

ProtocolRow ProtocolRowFor(LONG secure) {
  // TLS 1.0 and 1.1 would be picked and then fail inside the handshake (the
  // security level refuses their signatures): rows that include them start
  // at TLS 1.2, so that an old client is refused with protocol_version.
  switch (secure) {
    case kProtTLS1:
    case kProtTLS12:
      return {true, TLS1_2_VERSION, TLS1_2_VERSION};
    case kProtSSL3:
    case kProtSSL2:
    case kProtTLS10:
    case kProtTLS11:
      return {false, 0, 0};
    default:
      // Version-flexible: TLS 1.2 up to whatever the library allows.
      return {true, TLS1_2_VERSION, 0};
  }
}

namespace {

// Cipher rules are tried on this context before they touch a real one: the
// library replaces a list even when the new rule selects no cipher.
std::mutex g_ScratchLock;
SSL_CTX* g_Scratch = nullptr;

bool RuleSelectsCiphers(const char* list) {
  std::lock_guard<std::mutex> lock(g_ScratchLock);
  if (!g_Scratch) {
    g_Scratch = SSL_CTX_new(TLS_server_method());
    if (!g_Scratch) {
      ERR_clear_error();
      return false;
    }
  }
  bool ok = SSL_CTX_set_cipher_list(g_Scratch, list) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

bool ApplyCipherList(SSL_CTX* ctx, const char* list) {
  if (!ctx || !list || !*list || !RuleSelectsCiphers(list)) return false;
  bool ok = SSL_CTX_set_cipher_list(ctx, list) == 1;
  ERR_clear_error();
  return ok;
}

bool ApplyCipherList(SSL* ssl, const char* list) {
  if (!ssl || !list || !*list || !RuleSelectsCiphers(list)) return false;
  bool ok = SSL_set_cipher_list(ssl, list) == 1;
  ERR_clear_error();
  return ok;
}

SSL_CTX* NewServerContext(LONG secure, const char* cipherList) {
  ProtocolRow row = ProtocolRowFor(secure);
  if (!row.usable) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  if (!SSL_CTX_set_min_proto_version(ctx, row.minVersion) ||
      !SSL_CTX_set_max_proto_version(ctx, row.maxVersion)) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  // Senders retry a refused write from a queue whose storage may have moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_dh_auto(ctx, 1);
  // Every connection names the sessions it may resume on top of this
  // (SetSessionContext).
  static const unsigned char kSessionContext[] = "rynweb";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (cipherList && *cipherList) ApplyCipherList(ctx, cipherList);
  ERR_clear_error();
  return ctx;
}

namespace {

struct CachedContext {
  LONG secure;
  std::string cipherList;
  SSL_CTX* ctx;
};

// A handful of configurations at most; the oldest entry goes when full.
// Entries live until the process ends, so their references are never
// dropped after the library has cleaned up.
constexpr size_t kMaxCachedContexts = 16;
std::mutex g_CacheLock;
std::vector<CachedContext>* g_Cache = nullptr;

}  // namespace

SSL_CTX* AcquireServerContext(LONG secure, const char* cipherList) {
  std::string list = cipherList ? cipherList : "";
  {
    std::lock_guard<std::mutex> lock(g_CacheLock);
    if (!g_Cache) g_Cache = new std::vector<CachedContext>();
    for (auto& e : *g_Cache) {
      if (e.secure == secure && e.cipherList == list) {
        SSL_CTX_up_ref(e.ctx);
        return e.ctx;
      }
    }
  }
  SSL_CTX* ctx = NewServerContext(secure, list.c_str());
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> lock(g_CacheLock);
  for (auto& e : *g_Cache) {
    if (e.secure == secure && e.cipherList == list) {
      // Another thread made the same one meanwhile: use theirs.
      SSL_CTX_free(ctx);
      SSL_CTX_up_ref(e.ctx);
      return e.ctx;
    }
  }
  if (g_Cache->size() >= kMaxCachedContexts) {
    SSL_CTX_free(g_Cache->front().ctx);
    g_Cache->erase(g_Cache->begin());
  }
  SSL_CTX_up_ref(ctx);
  g_Cache->push_back({secure, std::move(list), ctx});
  return ctx;
}

const char* CipherPreset(LONG encryption) {
  // Anonymous and null-encryption suites are never offered: the server
  // would be unauthenticated or send in clear.
  switch (encryption) {
    case kEncDES:
      return "DES:!3DES:!AES:!DH:!ADH:!RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEnc3DES:
      return "!DES:3DES:!AES:!DH:!ADH:!RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEncAES:
      return "!DES:!3DES:AES:!DH:!ADH:!RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEncAES128:
      return "!DES:!3DES:DH:!ADH:!RC2:!RC4:!IDEA:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:AES128-SHA:!aNULL:!eNULL";
    case kEncAES192:
    case kEncAES256:
      return "!DES:!3DES:DH:!ADH:!RC2:!RC4:!IDEA:DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:!aNULL:!eNULL";
    case kEncDH:
      return "!DES:!3DES:!AES:DH:!ADH:!RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEncADH:
      return "!DES:!3DES:!AES:!DH:ADH:!RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEncRC2:
      return "!DES:!3DES:!AES:!DH:!ADH:RC2:!RC4:!IDEA:!aNULL:!eNULL";
    case kEncRC4:
      return "!DES:!3DES:!AES:!DH:!ADH:!RC2:RC4:!IDEA:!aNULL:!eNULL";
    case kEncIDEA:
      return "!DES:!3DES:!AES:!DH:!ADH:!RC2:!RC4:IDEA:!aNULL:!eNULL";
    default:
      // encAny, encBLOWFISH (the library has no Blowfish suites) and unknown
      // values keep the list the context already has.
      return nullptr;
  }
}

std::string DefaultCipherList(LONG secure) {
  std::string joined;
  SSL_CTX* ctx = NewServerContext(secure, nullptr);
  if (!ctx) return joined;
  SSL* ssl = SSL_new(ctx);
  if (ssl) {
    for (int n = 0;; ++n) {
      const char* name = SSL_get_cipher_list(ssl, n);
      if (!name) break;
      if (n) joined += ':';
      joined += name;
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return joined;
}

}  // namespace ryn::tls
