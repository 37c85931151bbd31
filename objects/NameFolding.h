// Folding of names for the collections: a name is lower-cased through the
// thread's ANSI code page (CharLowerBuffA) and compared code unit by code
// unit; an absent name equals an empty one.
#pragma once

#include <string>

#include "rynplat/oleauto.h"

// The folded form of length characters at text.
std::u16string FoldName(const OLECHAR* text, size_t length);

// Whether the folded form of name equals folded (already folded, or any text
// that is compared as it is).
bool FoldedNameEquals(const OLECHAR* name, size_t length, const std::u16string& folded);

// Text decoded from a code page (length -1: up to the terminating zero).
std::u16string DecodeText(UINT codePage, const char* text, int length = -1);
// Text encoded into a code page; embedded NUL characters are kept.
std::string EncodeText(UINT codePage, const OLECHAR* text, size_t length);
