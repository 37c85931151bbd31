// The snapshot enumerator behind IEnumVARIANT, IEnumConnections and
// IEnumConnectionPoints: an enumerator and all its clones share one
// reference-counted list, freed when the last of them goes. Traits say how an
// item is handed out (Copy, which may fail), how a handed-out item is taken
// back after a later failure (Clear), how the list's own items are freed
// (Free), and whether Next(0) is refused (ZeroIsInvalid).
#pragma once

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "rynplat/com.h"

namespace ryn::detail {

template <class Item, class Traits>
struct SnapshotList {
  std::atomic<ULONG> refs{1};
  std::vector<Item> items;
  IUnknown* owner = nullptr;  // kept alive while the list lives (may be null)

  ~SnapshotList() {
    for (auto& item : items) Traits::Free(item);
    if (owner) owner->Release();
  }
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

template <class Itf, const IID* Iid, class Item, class Traits>
class SnapshotEnum final : public Itf {
 public:
  using List = SnapshotList<Item, Traits>;

  // Takes a reference to the list.
  SnapshotEnum(List* list, size_t pos) : m_list(list), m_pos(pos) { m_list->AddRef(); }
  ~SnapshotEnum() { m_list->Release(); }

  // A new enumerator at the start of list (which it shares), or null.
  static Itf* Create(List* list) { return new (std::nothrow) SnapshotEnum(list, 0); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == *Iid) {
      *ppv = static_cast<Itf*>(this);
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

  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (Traits::ZeroIsInvalid && count == 0) return E_INVALIDARG;
    if (!out) return E_POINTER;
    if (!Traits::ZeroIsInvalid && count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && m_pos < m_list->items.size()) {
      const HRESULT hr = Traits::Copy(out[n], m_list->items[m_pos]);
      if (FAILED(hr)) {
        for (ULONG i = 0; i < n; ++i) Traits::Clear(out[i]);
        return hr;
      }
      ++m_pos;
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = m_list->items.size() - m_pos;
    m_pos += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Itf** pp) override {
    if (!pp) return E_POINTER;
    *pp = new (std::nothrow) SnapshotEnum(m_list, m_pos);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  List* m_list;
  size_t m_pos;
};

}  // namespace ryn::detail
