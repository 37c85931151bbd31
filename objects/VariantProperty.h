// VARIANT properties (Tag): the owner keeps its own copy of the value.
#pragma once

#include "rynplat/oleauto.h"

// A copy of value for the caller (an object with a reference of its own).
HRESULT GetVariantProperty(const VARIANT& value, VARIANT* out);
// Replaces field with a copy of newValue; a by-reference argument is stored
// as the value it refers to; the previous value is released.
HRESULT PutVariantProperty(VARIANT& field, const VARIANT& newValue);
