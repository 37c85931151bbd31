// Code pages and case folding.
//
// The ANSI pages (CP_ACP, CP_THREAD_ACP, CP_OEMCP) are UTF-8 with
// byte-preserving escapes: a byte that is not part of well-formed UTF-8
// decodes to the lone surrogate U+DC80+(byte-0x80), and such a surrogate
// encodes back to its byte, so every byte sequence survives a round trip.
// CP_UTF8 is strict: malformed input decodes to U+FFFD (one per maximal
// ill-formed subpart) and lone surrogates encode to U+FFFD.
// No other code page is offered and no best-fit mapping is ever made.
#include "rynplat/oleauto.h"

#include <cstring>

namespace {

enum class Page { Escaped, Strict, Unsupported };

Page PageOf(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
      return Page::Escaped;
    case CP_UTF8:
      return Page::Strict;
    default:
      return Page::Unsupported;
  }
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr char16_t kEscapeBase = 0xDC80;

// Length of the well-formed UTF-8 sequence at s (1..4), or 0 when the bytes
// there are ill-formed; *bad receives the length of the maximal ill-formed
// subpart in that case (at least 1).
int DecodeOne(const unsigned char* s, size_t avail, char32_t* cp, size_t* bad) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  char32_t v = b0 & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    if (static_cast<size_t>(k) >= avail) {
      *bad = k;
      return 0;
    }
    const unsigned char b = s[k];
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return need + 1;
}

// Decodes src[0..len) into UTF-16; dst may be NULL to count. Returns the
// number of code units, or -1 when strict mode rejects invalid input.
long long Decode(Page page, bool failOnInvalid, const unsigned char* src, size_t len, OLECHAR* dst,
                 size_t room) {
  size_t out = 0;
  auto put = [&](char16_t u) -> bool {
    if (dst) {
      if (out >= room) return false;
      dst[out] = u;
    }
    ++out;
    return true;
  };
  size_t i = 0;
  while (i < len) {
    char32_t cp;
    size_t bad = 0;
    const int n = DecodeOne(src + i, len - i, &cp, &bad);
    if (n > 0) {
      i += n;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        if (!put(static_cast<char16_t>(0xD800 + (cp >> 10))) || !put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF))))
          return -2;
      } else if (!put(static_cast<char16_t>(cp))) {
        return -2;
      }
      continue;
    }
    if (page == Page::Escaped) {
      // Only the first byte escapes; decoding resumes right after it.
      if (!put(static_cast<char16_t>(kEscapeBase + (src[i] - 0x80)))) return -2;
      i += 1;
    } else {
      if (failOnInvalid) return -1;
      if (!put(static_cast<char16_t>(kReplacement))) return -2;
      i += bad;
    }
  }
  return static_cast<long long>(out);
}

long long Encode(Page page, bool failOnInvalid, const OLECHAR* src, size_t len, unsigned char* dst, size_t room,
                 bool* replaced) {
  size_t out = 0;
  unsigned char tmp[4];
  size_t i = 0;
  while (i < len) {
    char32_t cp = src[i];
    size_t n = 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      i += 1;
      if (page == Page::Escaped && cp >= kEscapeBase && cp <= kEscapeBase + 0x7F) {
        tmp[0] = static_cast<unsigned char>(0x80 + (cp - kEscapeBase));
        n = 1;
      } else {
        if (failOnInvalid) return -1;
        *replaced = true;
        cp = kReplacement;
      }
    } else {
      i += 1;
    }
    if (n == 0) {
      if (cp < 0x80) {
        tmp[0] = static_cast<unsigned char>(cp);
        n = 1;
      } else if (cp < 0x800) {
        tmp[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        tmp[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
      } else if (cp < 0x10000) {
        tmp[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        tmp[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
      } else {
        tmp[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        tmp[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
      }
    }
    if (dst) {
      if (room - out < n) return -2;
      std::memcpy(dst + out, tmp, n);
    }
    out += n;
    if (out > 0x7FFFFFFF) return -2;
  }
  return static_cast<long long>(out);
}

inline unsigned char LowerLatin1Trail(unsigned char t) {
  // U+00C0-U+00DE are C3 80..C3 9E; U+00D7 (C3 97) has no lower case.
  return (t >= 0x80 && t <= 0x9E && t != 0x97) ? static_cast<unsigned char>(t + 0x20) : t;
}
inline unsigned char UpperLatin1Trail(unsigned char t) {
  return (t >= 0xA0 && t <= 0xBE && t != 0xB7) ? static_cast<unsigned char>(t - 0x20) : t;
}

void FoldNarrow(char* s, DWORD len, bool lower) {
  auto* p = reinterpret_cast<unsigned char*>(s);
  for (DWORD i = 0; i < len; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (lower && b >= 'A' && b <= 'Z') p[i] = static_cast<unsigned char>(b + 32);
      if (!lower && b >= 'a' && b <= 'z') p[i] = static_cast<unsigned char>(b - 32);
    } else if (b == 0xC3 && i + 1 < len && p[i + 1] >= 0x80 && p[i + 1] <= 0xBF) {
      // C3 is always a lead byte, so C3 + continuation is one Latin-1 letter.
      p[i + 1] = lower ? LowerLatin1Trail(p[i + 1]) : UpperLatin1Trail(p[i + 1]);
      ++i;
    }
  }
}

inline OLECHAR FoldWide(OLECHAR c, bool lower) {
  if (lower) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<OLECHAR>(c + 32);
  } else {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<OLECHAR>(c - 32);
  }
  return c;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT cp, DWORD flags, const char* src, int srcLen, OLECHAR* dst, int dstLen) {
  const Page page = PageOf(cp);
  if (page == Page::Unsupported || !src || srcLen == 0 || srcLen < -1 || dstLen < 0) return 0;
  const size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  const bool strictFail = (flags & MB_ERR_INVALID_CHARS) != 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  const long long r = dstLen == 0 ? Decode(page, strictFail, bytes, len, nullptr, 0)
                                  : Decode(page, strictFail, bytes, len, dst, static_cast<size_t>(dstLen));
  if (r < 0 || r > 0x7FFFFFFF) return 0;
  return static_cast<int>(r);
}

int WideCharToMultiByte(UINT cp, DWORD flags, const OLECHAR* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefault) {
  if (usedDefault) *usedDefault = FALSE;
  const Page page = PageOf(cp);
  if (page == Page::Unsupported || !src || srcLen == 0 || srcLen < -1 || dstLen < 0) return 0;
  size_t len;
  if (srcLen == -1) {
    len = 0;
    while (src[len]) ++len;
    ++len;
  } else {
    len = static_cast<size_t>(srcLen);
  }
  const bool strictFail = (flags & WC_ERR_INVALID_CHARS) != 0;
  bool replaced = false;
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const long long r = dstLen == 0 ? Encode(page, strictFail, src, len, nullptr, 0, &replaced)
                                  : Encode(page, strictFail, src, len, out, static_cast<size_t>(dstLen), &replaced);
  if (r < 0) return 0;
  if (usedDefault && replaced) *usedDefault = TRUE;
  return static_cast<int>(r);
}

UINT GetACP(void) { return CP_UTF8; }
UINT GetOEMCP(void) { return CP_UTF8; }

DWORD CharLowerBuffA(char* s, DWORD len) {
  if (!s) return 0;
  FoldNarrow(s, len, true);
  return len;
}

DWORD CharUpperBuffA(char* s, DWORD len) {
  if (!s) return 0;
  FoldNarrow(s, len, false);
  return len;
}

DWORD CharLowerBuffW(OLECHAR* s, DWORD len) {
  if (!s) return 0;
  for (DWORD i = 0; i < len; ++i) s[i] = FoldWide(s[i], true);
  return len;
}

DWORD CharUpperBuffW(OLECHAR* s, DWORD len) {
  if (!s) return 0;
  for (DWORD i = 0; i < len; ++i) s[i] = FoldWide(s[i], false);
  return len;
}

char* CharLowerA(char* s) {
  if (s) FoldNarrow(s, static_cast<DWORD>(std::strlen(s)), true);
  return s;
}

char* CharUpperA(char* s) {
  if (s) FoldNarrow(s, static_cast<DWORD>(std::strlen(s)), false);
  return s;
}

LCID GetUserDefaultLCID(void) { return 0x409; }
LCID GetThreadLocale(void) { return 0x409; }

}  // extern "C"
