// The property conventions every object follows: text, VARIANT and boolean
// gets and puts, and the unwrapping of a VARIANT that script hosts pass by
// reference.
#pragma once

#include "common/BstrString.h"
#include "rynplat/oleauto.h"

// A new copy of field for the caller; a get without a place does nothing.
HRESULT GetTextProperty(const CBstrString& field, BSTR* out);
// field becomes a copy of value up to its first NUL character (NULL: empty).
HRESULT PutTextProperty(CBstrString& field, BSTR value);

// A copy of value for the caller (an object with a reference of its own).
HRESULT GetVariantProperty(const VARIANT& value, VARIANT* out);
// Replaces field with a copy of newValue; a by-reference argument is stored
// as the value it refers to; the previous value is released.
HRESULT PutVariantProperty(VARIANT& field, const VARIANT& newValue);

// The variant itself, or the one that a VT_VARIANT|VT_BYREF refers to.
const VARIANT* UnwrapVariant(const VARIANT* v);

// Integer and enumeration properties: a get copies the field out (nothing
// without a place), a put stores the value unchecked.
template <class Out, class Field>
HRESULT GetValueProperty(const Field& field, Out* out) {
  if (out) *out = static_cast<Out>(field);
  return S_OK;
}
template <class Field, class In>
HRESULT PutValueProperty(Field& field, In value) {
  field = value;
  return S_OK;
}

// Boolean gets answer VARIANT_TRUE for a stored positive flag; puts store 1
// for any non-zero value and 0 for zero.
inline VARIANT_BOOL AsVariantBool(LONG flag) { return flag > 0 ? VARIANT_TRUE : VARIANT_FALSE; }
template <class Field>
HRESULT GetBoolProperty(const Field& flag, VARIANT_BOOL* out) {
  if (out) *out = AsVariantBool(flag);
  return S_OK;
}
template <class Field>
HRESULT PutBoolProperty(Field& flag, VARIANT_BOOL value) {
  flag = value ? 1 : 0;
  return S_OK;
}
