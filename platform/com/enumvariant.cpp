// IEnumVARIANT over a reference-counted snapshot: the enumerator and its
// clones share one list of variants, freed when the last of them goes.

#include "rynplat/comobj.h"
#include "snapshot_enum.h"

namespace {

struct VariantTraits {
  static constexpr bool ZeroIsInvalid = true;
  static HRESULT Copy(VARIANT& out, const VARIANT& item) {
    VariantInit(&out);
    return VariantCopy(&out, &item);
  }
  static void Clear(VARIANT& out) { VariantClear(&out); }
  static void Free(VARIANT& item) { VariantClear(&item); }
};

using EnumVariant = ryn::detail::SnapshotEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, VariantTraits>;
using Snapshot = EnumVariant::List;

}  // namespace

namespace ryn {

HRESULT CreateVariantEnumerator(std::vector<VARIANT>&& items, IEnumVARIANT** pp) {
  if (!pp) {
    for (auto& v : items) VariantClear(&v);
    items.clear();
    return E_POINTER;
  }
  *pp = nullptr;
  auto* snap = new (std::nothrow) Snapshot;
  if (!snap) {
    for (auto& v : items) VariantClear(&v);
    items.clear();
    return E_OUTOFMEMORY;
  }
  snap->items = std::move(items);  // the snapshot owns and clears them now
  items.clear();
  IEnumVARIANT* e = EnumVariant::Create(snap);
  snap->Release();
  if (!e) return E_OUTOFMEMORY;
  *pp = e;
  return S_OK;
}

HRESULT CreateVariantEnumeratorCopy(const VARIANT* items, size_t count, IEnumVARIANT** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  std::vector<VARIANT> copy;
  try {
    copy.reserve(count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < count; ++i) {
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = VariantCopy(&v, &items[i]);
    if (FAILED(hr)) {
      for (auto& c : copy) VariantClear(&c);
      return hr;
    }
    copy.push_back(v);
  }
  return CreateVariantEnumerator(std::move(copy), pp);
}

}  // namespace ryn
