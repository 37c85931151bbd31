/*
 * Sorts the VARIANT that selects a collection entry into name, object or number. Each function
 * unwraps the index first; the text and object handed out still belong to it, with no copy or
 * reference taken.
 */
#include "objects/CollectionIndex.h"

bool IndexName(const VARIANT& index, const OLECHAR** name, size_t* length) {
  const VARIANT* v = UnwrapVariant(&index);
  BSTR text;
  if (v->vt == VT_BSTR)
    text = v->bstrVal;
  else if (v->vt == (VT_BSTR | VT_BYREF))
    text = v->pbstrVal ? *v->pbstrVal : nullptr;
  else
    return false;
  size_t n = 0;
  const UINT limit = SysStringLen(text);
  while (n < limit && text[n]) ++n;
  *name = text ? text : u"";
  *length = n;
  return true;
}

IDispatch* IndexObject(const VARIANT& index) {
  const VARIANT* v = UnwrapVariant(&index);
  if (v->vt == VT_DISPATCH) return v->pdispVal;
  if (v->vt == (VT_DISPATCH | VT_BYREF)) return v->ppdispVal ? *v->ppdispVal : nullptr;
  return nullptr;
}

// Also true for a null object, where IndexObject returns null.
bool IsObjectIndex(const VARIANT& index) { return (UnwrapVariant(&index)->vt & ~VT_BYREF) == VT_DISPATCH; }

bool IndexPosition(const VARIANT& index, SHORT* position) {
  const VARIANT* v = UnwrapVariant(&index);
  VARIANT converted;
  VariantInit(&converted);
  // Converts into a local, so index keeps its type; 40000 overflows VT_I2 and gives false.
  if (FAILED(VariantChangeType(&converted, v, 0, VT_I2))) return false;
  *position = converted.iVal;
  VariantClear(&converted);
  return true;
}
