// IEnumVARIANT over a reference-counted snapshot: the enumerator and its
// clones share one list of variants, freed when the last of them goes.

#include <algorithm>
#include <atomic>

#include "rynplat/comobj.h"

namespace {

struct Snapshot {
  std::atomic<ULONG> refs{1};
  std::vector<VARIANT> items;
  ~Snapshot() {
    for (auto& v : items) VariantClear(&v);
  }
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

class EnumVariant final : public IEnumVARIANT {
 public:
  // Takes a reference to the snapshot.
  EnumVariant(Snapshot* snap, size_t pos) : m_snap(snap), m_pos(pos) { m_snap->AddRef(); }
  ~EnumVariant() { m_snap->Release(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumVARIANT) {
      *ppv = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (count == 0) return E_INVALIDARG;
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_pos < m_snap->items.size()) {
      VariantInit(&out[n]);
      HRESULT hr = VariantCopy(&out[n], &m_snap->items[m_pos]);
      if (FAILED(hr)) {
        for (ULONG i = 0; i < n; ++i) VariantClear(&out[i]);
        return hr;
      }
      ++m_pos;
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = m_snap->items.size() - m_pos;
    m_pos += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** pp) override {
    if (!pp) return E_POINTER;
    *pp = new (std::nothrow) EnumVariant(m_snap, m_pos);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  Snapshot* m_snap;
  size_t m_pos;
};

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
  auto* e = new (std::nothrow) EnumVariant(snap, 0);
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
