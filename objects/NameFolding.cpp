/*
 * Converts text between UTF-16 and a code page, and folds names to lower case for comparison.
 * Names without surrogates are folded unit by unit; one surrogate sends the whole name through the
 * code page instead. FoldedNameEquals follows the same two routes, so it agrees with FoldName.
 */
#include "objects/NameFolding.h"

#include <climits>

namespace {

// The folding of one UTF-16 code unit that is no surrogate: the same result
// as the round trip through the ANSI page, which folds ASCII letters and the
// Latin-1 letters U+00C0-U+00DE except U+00D7.
inline char16_t FoldUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  // U+00C9 becomes U+00E9; U+00D7 is the multiplication sign and has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

inline bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::u16string FoldThroughCodePage(const OLECHAR* text, size_t length) {
  std::string bytes = EncodeText(CP_THREAD_ACP, text, length);
  if (!bytes.empty()) CharLowerBuffA(bytes.data(), static_cast<DWORD>(bytes.size()));
  return DecodeText(CP_THREAD_ACP, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

std::u16string DecodeText(UINT codePage, const char* text, int length) {
  if (!text) return {};
  // A negative length means the text ends at its first NUL.
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (length == 0) return {};
  const int n = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(codePage, 0, text, length, out.data(), n);
  return out;
}

std::string EncodeText(UINT codePage, const OLECHAR* text, size_t length) {
  // The limit leaves room for four bytes per unit within an int. Empty input and failure both
  // return an empty string, so callers must compare with the length.
  if (!text || length == 0 || length > INT_MAX / 4) return {};
  const int len = static_cast<int>(length);
  const int n = WideCharToMultiByte(codePage, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, text, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string FoldName(const OLECHAR* text, size_t length) {
  std::u16string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Drops what was folded so far and starts again with the full text.
    if (IsSurrogate(text[i])) return FoldThroughCodePage(text, length);
    out.push_back(FoldUnit(text[i]));
  }
  return out;
}

// folded must already be folded, as by FoldName; name is folded here during the comparison.
bool FoldedNameEquals(const OLECHAR* name, size_t length, const std::u16string& folded) {
  if (length != folded.size()) {
    // Only the code-page route can change the length (surrogates).
    for (size_t i = 0; i < length; ++i)
      if (IsSurrogate(name[i])) return FoldThroughCodePage(name, length) == folded;
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (IsSurrogate(name[i])) return FoldThroughCodePage(name, length) == folded;
    if (FoldUnit(name[i]) != folded[i]) return false;
  }
  return true;
}
