// BSTR allocation. Layout: a 4-byte byte length, the text, then 0 bytes up to
// and including a whole 0 code unit, so the text is always NUL-terminated,
// even for odd byte lengths.
#include "rynplat/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
constexpr size_t kTerminator = sizeof(OLECHAR);
// Largest byte length whose allocation size still fits the 32-bit prefix.
constexpr size_t kMaxBytes = 0xFFFFFFFFu - kPrefix - kTerminator;

BSTR AllocBytes(const void* src, size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // An odd length gets one more 0 byte: the last code unit is then whole.
  const size_t tail = kTerminator + (bytes & 1);
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + tail));
  if (!block) return nullptr;
  const uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  if (src)
    std::memcpy(block + kPrefix, src, bytes);
  else
    std::memset(block + kPrefix, 0, bytes);
  std::memset(block + kPrefix + bytes, 0, tail);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

size_t WideLen(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

unsigned char* BlockOf(BSTR s) { return reinterpret_cast<unsigned char*>(s) - kPrefix; }

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  return AllocBytes(s, WideLen(s) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  if (len > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(s, static_cast<size_t>(len) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* s, UINT bytes) { return AllocBytes(s, bytes); }

INT SysReAllocString(BSTR* p, const OLECHAR* s) {
  if (!p) return FALSE;
  // The source may lie inside the old value: copy before freeing.
  BSTR fresh = s ? SysAllocString(s) : nullptr;
  if (s && !fresh) return FALSE;
  SysFreeString(*p);
  *p = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* p, const OLECHAR* s, UINT len) {
  if (!p) return FALSE;
  BSTR fresh = SysAllocStringLen(s, len);
  if (!fresh) return FALSE;
  SysFreeString(*p);
  *p = fresh;
  return TRUE;
}

void SysFreeString(BSTR s) {
  if (s) std::free(BlockOf(s));
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t len;
  std::memcpy(&len, BlockOf(s), kPrefix);
  return len;
}

}  // extern "C"
