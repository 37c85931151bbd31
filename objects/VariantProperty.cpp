#include "objects/VariantProperty.h"

#include "objects/CollectionIndex.h"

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
