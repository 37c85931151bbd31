// How the collections read the VARIANT that selects an entry: a string is a
// name, an object is matched by identity where a collection does that, and
// anything else is a 0-based position as a 16-bit integer.
#pragma once

#include <cstddef>

#include "common/Properties.h"
#include "rynplat/com.h"

// True when index holds a string (VT_BSTR, directly or by reference); the
// name is the text up to its first NUL character.
bool IndexName(const VARIANT& index, const OLECHAR** name, size_t* length);

// The object that index holds (VT_DISPATCH, directly or by reference), or null.
IDispatch* IndexObject(const VARIANT& index);

// index converted to a 16-bit integer (objects through their default value);
// false when it does not convert.
bool IndexPosition(const VARIANT& index, SHORT* position);
