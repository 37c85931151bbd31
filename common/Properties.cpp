#include "common/Properties.h"

#include "common/ComGuard.h"

HRESULT GetTextProperty(const CBstrString& field, BSTR* out) {
  if (!out) return S_OK;
  return ComGuard([&] {
    *out = field.Copy();
    return S_OK;
  });
}

HRESULT PutTextProperty(CBstrString& field, BSTR value) {
  return ComGuard([&] {
    field = static_cast<const OLECHAR*>(value);
    return S_OK;
  });
}

HRESULT GetVariantProperty(const VARIANT& value, VARIANT* out) {
  if (!out) return S_OK;
  VariantInit(out);
  return VariantCopy(out, &value);
}

HRESULT PutVariantProperty(VARIANT& field, const VARIANT& newValue) {
  VARIANT copy;
  VariantInit(&copy);
  const HRESULT hr = VariantCopyInd(&copy, UnwrapVariant(&newValue));
  if (FAILED(hr)) return hr;
  VARIANT old = field;
  field = copy;
  VariantClear(&old);
  return S_OK;
}

const VARIANT* UnwrapVariant(const VARIANT* v) {
  // A chain of references ends at a variant of its own; a few levels suffice.
  for (int depth = 0; depth < 8 && v && v->vt == (VT_VARIANT | VT_BYREF); ++depth) {
    if (!v->pvarVal) break;
    v = v->pvarVal;
  }
  return v;
}
