#include "engine/HeaderText.h"

#include "objects/WebHeaders.h"

bool IsTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool EqualsNoCase(const OLECHAR* text, size_t length, const char* lower) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (!lower[i]) return false;
    OLECHAR c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c + 32);
    if (c != static_cast<unsigned char>(lower[i])) return false;
  }
  return lower[i] == 0;
}

bool HeaderHasToken(CWebHeaders* headers, const char* lowerName, const char* lowerToken) {
  if (!headers) return false;
  bool found = false;
  for (CWebHeader* header : headers->Items) {
    if (!NameIs(header->Name, lowerName)) continue;
    ForEachListItem(header->Value, [&](const OLECHAR* item, size_t length) {
      if (EqualsNoCase(item, length, lowerToken)) found = true;
    });
    if (found) return true;
  }
  return false;
}
