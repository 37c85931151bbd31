// Reading request header names and values the way HTTP defines them: tokens,
// comma lists, ASCII letters compared without regard to case. Names and
// values are the UTF-16 texts the headers collection stores.
#pragma once

#include <cstddef>

#include "common/BstrString.h"

class CWebHeaders;

// Whether c may appear in a token (a header name, a method).
bool IsTokenByte(unsigned char c);

// Whether length characters at text equal lower (lower-case ASCII), ASCII
// letters compared without case.
bool EqualsNoCase(const OLECHAR* text, size_t length, const char* lower);

inline bool NameIs(const CBstrString& name, const char* lower) {
  return EqualsNoCase(name.Bstr, name.Length(), lower);
}

// Calls each(item, length) for every element of the comma list in value,
// with blanks and tabs around it trimmed; empty elements are passed too.
template <class Each>
void ForEachListItem(const CBstrString& value, Each&& each) {
  const OLECHAR* p = value.Bstr;
  const size_t n = value.Length();
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != u',') continue;
    size_t from = start, to = i;
    while (from < to && (p[from] == u' ' || p[from] == u'\t')) ++from;
    while (to > from && (p[to - 1] == u' ' || p[to - 1] == u'\t')) --to;
    each(p + from, to - from);
    start = i + 1;
  }
}

// Whether any header named `lowerName` holds `lowerToken` as an element of
// its comma list (ASCII case ignored).
bool HeaderHasToken(CWebHeaders* headers, const char* lowerName, const char* lowerToken);
