// Base64 as authorization headers carry it: one line of the standard
// alphabet without line breaks, through OpenSSL's base64 filter.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rynplat/types.h"

// The bytes that `length` characters of base64 at text decode to. Text that
// does not decode ends the bytes early (they may be none). The vector is
// sized once before decoding, so no copy of a decoded secret is left behind
// by a reallocation; the caller wipes it when it holds one.
void Base64Decode(const char* text, size_t length, std::vector<BYTE>* out);

// The base64 text of `length` bytes; empty when it cannot be made.
std::string Base64Encode(const BYTE* data, size_t length);
