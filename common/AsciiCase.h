// Letter case of ASCII letters only, whatever the code page or locale: for
// protocol texts (header names, schemes, boundaries) that are compared
// without case. Other bytes stay as they are.
#pragma once

#include <cstddef>

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline void LowerAsciiInPlace(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = LowerAscii(text[i]);
}

// Whether the length bytes at text equal lower (already lower case) with
// ASCII letters compared without case.
inline bool EqualsLowerAscii(const char* text, size_t length, const char* lower, size_t lowerLength) {
  if (length != lowerLength) return false;
  for (size_t i = 0; i < length; ++i)
    if (LowerAscii(text[i]) != lower[i]) return false;
  return true;
}
