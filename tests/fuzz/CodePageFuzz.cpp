// Code-page conversions over any bytes: the ANSI page gives every byte back,
// strict UTF-8 rejects exactly what the ANSI page had to escape, round-trips
// what it accepts, and never writes past the room it was given.
#include <memory>
#include <string>

#include "FuzzTarget.h"
#include "rynplat/oleauto.h"

namespace {

// Decodes into a buffer of exactly the size the counting call reported, so
// a write past it is a heap overflow.
std::u16string Decode(UINT cp, DWORD flags, const std::string& in, int* result) {
  const int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  *result = n;
  if (n <= 0) return {};
  std::unique_ptr<OLECHAR[]> out(new OLECHAR[n]);
  FUZZ_CHECK(MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.get(), n) == n);
  if (n > 1) {
    std::unique_ptr<OLECHAR[]> small(new OLECHAR[n - 1]);
    FUZZ_CHECK(MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), small.get(), n - 1) == 0);
  }
  return std::u16string(out.get(), static_cast<size_t>(n));
}

std::string Encode(UINT cp, DWORD flags, const std::u16string& in, int* result, BOOL* usedDefault) {
  const int n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
  *result = n;
  if (n <= 0) return {};
  std::unique_ptr<char[]> out(new char[n]);
  FUZZ_CHECK(WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), out.get(), n, nullptr,
                                 usedDefault) == n);
  if (n > 1) {
    std::unique_ptr<char[]> small(new char[n - 1]);
    FUZZ_CHECK(WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), small.get(), n - 1, nullptr,
                                   nullptr) == 0);
  }
  return std::string(out.get(), static_cast<size_t>(n));
}

// Whether s holds a surrogate outside a pair (only in [lo, hi] when given).
bool HasLoneSurrogate(const std::u16string& s, char16_t lo = 0xD800, char16_t hi = 0xDFFF) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (s[i] >= 0xD800 && s[i] <= 0xDFFF && s[i] >= lo && s[i] <= hi) {
      return true;
    }
  }
  return false;
}

// Whether the ANSI reading had to escape a byte.
bool HasEscape(const std::u16string& s) { return HasLoneSurrogate(s, 0xDC80, 0xDCFF); }

}  // namespace

RYN_FUZZ_TARGET(code_page) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  int n = 0;
  BOOL usedDefault = TRUE;

  // ANSI: byte-exact both ways.
  const std::u16string ansi = Decode(CP_ACP, 0, in, &n);
  FUZZ_CHECK(n > 0 && ansi.size() <= in.size());
  FUZZ_CHECK(Encode(CP_ACP, 0, ansi, &n, &usedDefault) == in);
  FUZZ_CHECK(!usedDefault);

  // Strict UTF-8: valid exactly when the ANSI reading needed no escape.
  const bool valid = !HasEscape(ansi);
  const std::u16string strict = Decode(CP_UTF8, 0, in, &n);
  FUZZ_CHECK(n > 0 && !HasLoneSurrogate(strict));
  Decode(CP_UTF8, MB_ERR_INVALID_CHARS, in, &n);
  FUZZ_CHECK((n > 0) == valid);
  if (valid) FUZZ_CHECK(strict == ansi);
  const std::string back = Encode(CP_UTF8, WC_ERR_INVALID_CHARS, strict, &n, &usedDefault);
  FUZZ_CHECK(n > 0);
  if (valid) FUZZ_CHECK(back == in);
  FUZZ_CHECK(Decode(CP_UTF8, MB_ERR_INVALID_CHARS, back, &n) == strict);

  // The same bytes as UTF-16 code units: strict encoding fails only on a
  // lone surrogate, and otherwise what it writes reads back unchanged.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (!units.empty()) {
    const bool lone = HasLoneSurrogate(units);
    Encode(CP_UTF8, WC_ERR_INVALID_CHARS, units, &n, &usedDefault);
    FUZZ_CHECK((n > 0) == !lone);
    const std::string utf8 = Encode(CP_UTF8, 0, units, &n, &usedDefault);
    FUZZ_CHECK(n > 0);
    const std::u16string again = Decode(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, &n);
    FUZZ_CHECK(n > 0);
    if (!lone) FUZZ_CHECK(again == units);
  }

  // A NUL-terminated source counts its terminator.
  const std::string text(in.c_str());
  FUZZ_CHECK(MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0) ==
             static_cast<int>(Decode(CP_ACP, 0, text + '\0', &n).size()));
  return 0;
}
