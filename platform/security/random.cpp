// Random numbers from the kernel (getrandom), behind the verify-context
// calls. A verify context carries no state, so every call is independent and
// safe from any thread.
#include <sys/random.h>

#include <cerrno>

#include "rynplat/security.h"

namespace {

// The one handle a verify context ever has.
constexpr HCRYPTPROV kVerifyContext = 0x52594e31;  // "RYN1"

bool FillRandom(BYTE* p, size_t n) {
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

extern "C" {

RYNPLAT_API BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType,
                                             DWORD flags) {
  if (!prov) return FALSE;
  *prov = 0;
  // Key containers do not exist here: only a context for random bytes.
  if (container || flags != CRYPT_VERIFYCONTEXT) return FALSE;
  *prov = kVerifyContext;
  return TRUE;
}

RYNPLAT_API BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (prov != kVerifyContext || (!buffer && length)) return FALSE;
  return FillRandom(buffer, length) ? TRUE : FALSE;
}

RYNPLAT_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  return prov == kVerifyContext && flags == 0 ? TRUE : FALSE;
}

}  // extern "C"
