// The snapshot enumerator (_NewEnum) of a collection of objects: each entry
// a VT_DISPATCH that holds a reference of its own through the interface Itf.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "rynplat/comobj.h"

template <class Itf, class T>
HRESULT NewObjectEnum(const std::vector<T*>& items, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<VARIANT> snapshot;
  try {
    snapshot.reserve(items.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (T* item : items) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<Itf*>(item);
    item->AddRefObject();
    snapshot.push_back(v);
  }
  IEnumVARIANT* enumerator = nullptr;
  const HRESULT hr = ryn::CreateVariantEnumerator(std::move(snapshot), &enumerator);
  if (FAILED(hr)) return hr;
  *out = enumerator;
  return S_OK;
}
