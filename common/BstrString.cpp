#include "common/BstrString.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ComException.h"

namespace {

char g_EmptyText[1] = "";

BSTR CopyOrThrow(BSTR s) {
  if (!s) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  if (!copy) ThrowOutOfMemory();
  return copy;
}

// Decodes a NUL-terminated narrow text in the thread's ANSI code page; NULL
// when the text is NULL or cannot be converted or allocated.
BSTR DecodeThreadAnsi(const char* text, bool* allocFailed) {
  *allocFailed = false;
  if (!text) return nullptr;
  const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);  // counts the NUL
  if (n < 1) return nullptr;
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n - 1));
  if (!b) {
    *allocFailed = true;
    return nullptr;
  }
  if (n > 1 && MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, b, n) != n) {
    SysFreeString(b);
    return nullptr;
  }
  return b;
}

UINT WideLength(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return static_cast<UINT>(n);
}

}  // namespace

CBstrString::CBstrString(const OLECHAR* text) {
  if (text) {
    Bstr = SysAllocString(text);
    if (!Bstr) ThrowOutOfMemory();
  }
}

CBstrString::CBstrString(const OLECHAR* text, UINT length) {
  Bstr = SysAllocStringLen(text, length);
  if (!Bstr) ThrowOutOfMemory();
}

CBstrString::CBstrString(const char* text) {
  bool allocFailed;
  Bstr = DecodeThreadAnsi(text, &allocFailed);
}

CBstrString::CBstrString(const CBstrString& other) : Bstr(CopyOrThrow(other.Bstr)) {}

CBstrString::CBstrString(CBstrString&& other) noexcept : Bstr(other.Bstr), NarrowCopy(other.NarrowCopy) {
  other.Bstr = nullptr;
  other.NarrowCopy = nullptr;
}

CBstrString::~CBstrString() {
  DropNarrow();
  SysFreeString(Bstr);
}

void CBstrString::DropNarrow() {
  std::free(NarrowCopy);
  NarrowCopy = nullptr;
}

CBstrString& CBstrString::operator=(const CBstrString& other) {
  if (Bstr != other.Bstr) {
    BSTR fresh = CopyOrThrow(other.Bstr);
    SysFreeString(Bstr);
    Bstr = fresh;
  }
  DropNarrow();
  return *this;
}

CBstrString& CBstrString::operator=(CBstrString&& other) noexcept {
  if (this != &other) {
    DropNarrow();
    SysFreeString(Bstr);
    Bstr = other.Bstr;
    NarrowCopy = other.NarrowCopy;
    other.Bstr = nullptr;
    other.NarrowCopy = nullptr;
  }
  return *this;
}

CBstrString& CBstrString::operator=(const OLECHAR* text) {
  if (text != Bstr) {
    BSTR fresh = nullptr;
    if (text) {
      fresh = SysAllocString(text);
      if (!fresh) ThrowOutOfMemory();
    }
    SysFreeString(Bstr);
    Bstr = fresh;
  }
  DropNarrow();
  return *this;
}

CBstrString& CBstrString::operator=(const char* text) {
  bool allocFailed;
  BSTR fresh = DecodeThreadAnsi(text, &allocFailed);
  if (allocFailed) ThrowOutOfMemory();
  DropNarrow();
  SysFreeString(Bstr);
  Bstr = fresh;
  return *this;
}

CBstrString& CBstrString::operator+=(const OLECHAR* text) {
  if (!text) {
    DropNarrow();
    return *this;
  }
  return Append(text, WideLength(text));
}

CBstrString& CBstrString::Append(const OLECHAR* text, UINT length) {
  DropNarrow();
  if (!text || length == 0) return *this;
  const UINT have = Length();
  if (length > UINT_MAX / 2 - have) ThrowOutOfMemory();
  // Allocated before the old value is freed: text may be our own value.
  BSTR fresh = SysAllocStringLen(nullptr, have + length);
  if (!fresh) ThrowOutOfMemory();
  if (have) std::memcpy(fresh, Bstr, have * sizeof(OLECHAR));
  std::memcpy(fresh + have, text, length * sizeof(OLECHAR));
  SysFreeString(Bstr);
  Bstr = fresh;
  return *this;
}

bool CBstrString::operator==(const CBstrString& other) const {
  return VarBstrCmp(Bstr, other.Bstr, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

bool CBstrString::operator==(const OLECHAR* text) const {
  const UINT n = text ? WideLength(text) : 0;
  return n == Length() && (n == 0 || std::memcmp(Bstr, text, n * sizeof(OLECHAR)) == 0);
}

void CBstrString::Empty() {
  DropNarrow();
  SysFreeString(Bstr);
  Bstr = nullptr;
}

void CBstrString::Wipe() {
  if (NarrowCopy) OPENSSL_cleanse(NarrowCopy, std::strlen(NarrowCopy));
  if (Bstr) OPENSSL_cleanse(Bstr, SysStringByteLen(Bstr));
  Empty();
}

void CBstrString::SetMultiByte(int utf8, const char* text, size_t length) {
  Empty();
  const UINT cp = utf8 ? CP_UTF8 : CP_ACP;
  if (!text) length = 0;
  if (length > INT_MAX) return;  // cannot be decoded in one call: stays empty
  const int n = length ? MultiByteToWideChar(cp, 0, text, static_cast<int>(length), nullptr, 0) : 0;
  if (length && n < 1) return;
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) return;
  if (n > 0 && MultiByteToWideChar(cp, 0, text, static_cast<int>(length), b, n) != n) {
    SysFreeString(b);
    return;
  }
  Bstr = b;
}

void CBstrString::SetMultiByte(int utf8, const char* text) {
  SetMultiByte(utf8, text, text ? std::strlen(text) : 0);
}

const char* CBstrString::ToMultiByte(int utf8, int* length) {
  if (length) *length = 0;
  DropNarrow();
  const UINT cp = utf8 ? CP_UTF8 : CP_ACP;
  const UINT wide = Length();
  if (wide == 0 || wide > INT_MAX) return g_EmptyText;
  const int n = WideCharToMultiByte(cp, 0, Bstr, static_cast<int>(wide), nullptr, 0, nullptr, nullptr);
  if (n < 1) return g_EmptyText;
  char* narrow = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!narrow) ThrowOutOfMemory();
  if (WideCharToMultiByte(cp, 0, Bstr, static_cast<int>(wide), narrow, n, nullptr, nullptr) != n) {
    std::free(narrow);
    return g_EmptyText;
  }
  narrow[n] = 0;
  NarrowCopy = narrow;
  if (length) *length = n;
  return NarrowCopy;
}

void CBstrString::ChangeCase(bool lower) {
  DropNarrow();
  const UINT wide = Length();
  if (wide == 0) return;
  if (wide > INT_MAX / 3) ThrowOutOfMemory();
  const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, Bstr, static_cast<int>(wide), nullptr, 0, nullptr, nullptr);
  if (n < 1) return;
  std::vector<char> narrow(static_cast<size_t>(n));
  WideCharToMultiByte(CP_THREAD_ACP, 0, Bstr, static_cast<int>(wide), narrow.data(), n, nullptr, nullptr);
  if (lower)
    CharLowerBuffA(narrow.data(), static_cast<DWORD>(n));
  else
    CharUpperBuffA(narrow.data(), static_cast<DWORD>(n));
  const int back = MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), n, nullptr, 0);
  BSTR fresh = SysAllocStringLen(nullptr, static_cast<UINT>(back > 0 ? back : 0));
  if (!fresh) ThrowOutOfMemory();
  if (back > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), n, fresh, back);
  SysFreeString(Bstr);
  Bstr = fresh;
}

void CBstrString::ToLower() { ChangeCase(true); }
void CBstrString::ToUpper() { ChangeCase(false); }

BSTR CBstrString::Copy() const { return CopyOrThrow(Bstr); }

void CBstrString::Attach(BSTR value) {
  DropNarrow();
  if (value != Bstr) SysFreeString(Bstr);
  Bstr = value;
}

BSTR CBstrString::Detach() {
  DropNarrow();
  BSTR b = Bstr;
  Bstr = nullptr;
  return b;
}

BSTR* CBstrString::Receive() {
  Empty();
  return &Bstr;
}
