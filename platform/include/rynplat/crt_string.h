// C runtime string functions that Linux lacks. Comparisons are ASCII-only:
// bytes outside A-Z/a-z compare by value.
#pragma once

#include "rynplat/types.h"

extern "C" {
RYNPLAT_API int _stricmp(const char* a, const char* b);
RYNPLAT_API int _strnicmp(const char* a, const char* b, size_t n);
}
