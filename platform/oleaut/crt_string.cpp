// ASCII-only case-insensitive comparisons of the C runtime.
#include "rynplat/crt_string.h"

namespace {
inline int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
}  // namespace

extern "C" {

int _stricmp(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    const int d = AsciiLower(*p) - AsciiLower(*q);
    if (d != 0 || *p == 0) return d;
  }
}

int _strnicmp(const char* a, const char* b, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++p, ++q) {
    const int d = AsciiLower(*p) - AsciiLower(*q);
    if (d != 0 || *p == 0) return d;
  }
  return 0;
}

}  // extern "C"
