// Connection points with locked sink lists, their container, and the two
// snapshot enumerators (connections, connection points).

#include <algorithm>
#include <atomic>

#include "rynplat/comobj.h"

namespace {

// A snapshot of connections; each CONNECTDATA holds a reference to its sink.
class ConnectionsEnum final : public IEnumConnections {
 public:
  struct Shared {
    std::atomic<ULONG> refs{1};
    std::vector<CONNECTDATA> items;
    ~Shared() {
      for (auto& cd : items) cd.pUnk->Release();
    }
  };

  ConnectionsEnum(Shared* shared, size_t pos) : m_shared(shared), m_pos(pos) {
    m_shared->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionsEnum() {
    if (m_shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_shared;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnections) {
      *ppv = static_cast<IEnumConnections*>(this);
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

  HRESULT STDMETHODCALLTYPE Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && m_pos < m_shared->items.size()) {
      out[n] = m_shared->items[m_pos++];
      out[n].pUnk->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = m_shared->items.size() - m_pos;
    m_pos += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** pp) override {
    if (!pp) return E_POINTER;
    *pp = new (std::nothrow) ConnectionsEnum(m_shared, m_pos);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  Shared* m_shared;
  size_t m_pos;
};

// The connection points of one container; holds the container.
class PointsEnum final : public IEnumConnectionPoints {
 public:
  PointsEnum(IConnectionPointContainer* container, std::vector<IConnectionPoint*> points, size_t pos)
      : m_container(container), m_points(std::move(points)), m_pos(pos) {
    m_container->AddRef();
  }
  ~PointsEnum() { m_container->Release(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnectionPoints) {
      *ppv = static_cast<IEnumConnectionPoints*>(this);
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
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && m_pos < m_points.size()) {
      out[n] = m_points[m_pos++];
      out[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = m_points.size() - m_pos;
    m_pos += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_pos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** pp) override {
    if (!pp) return E_POINTER;
    *pp = new (std::nothrow) PointsEnum(m_container, m_points, m_pos);
    return *pp ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  IConnectionPointContainer* m_container;
  std::vector<IConnectionPoint*> m_points;
  size_t m_pos;
};

}  // namespace

namespace ryn {

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID* iid)
    : m_container(container), m_iid(iid) {}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() { return m_container->AddRef(); }
ULONG ConnectionPoint::Release() { return m_container->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = *m_iid;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** pp) {
  if (!pp) return E_POINTER;
  *pp = m_container;
  m_container->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  // Query outside the lock: the sink may call back into us.
  IUnknown* p = nullptr;
  if (FAILED(sink->QueryInterface(*m_iid, reinterpret_cast<void**>(&p))) || !p) {
    p = nullptr;
    if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&p))) || !p)
      return CONNECT_E_CANNOTCONNECT;
  }
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    DWORD c = m_nextCookie++;
    if (m_nextCookie == 0) m_nextCookie = 1;  // cookies are never 0
    m_sinks.push_back({c, p});
    *cookie = c;
  } catch (const std::bad_alloc&) {
    p->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  IUnknown* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_sinks.begin(), m_sinks.end(), [&](const Sink& s) { return s.cookie == cookie; });
    if (it == m_sinks.end()) return CONNECT_E_NOCONNECTION;
    p = it->sink;
    m_sinks.erase(it);
  }
  p->Release();  // outside the lock: the sink's destruction may call back
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  auto* shared = new (std::nothrow) ConnectionsEnum::Shared;
  if (!shared) return E_OUTOFMEMORY;
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    shared->items.reserve(m_sinks.size());
    for (const auto& s : m_sinks) {
      s.sink->AddRef();
      shared->items.push_back({s.sink, s.cookie});
    }
  } catch (const std::bad_alloc&) {
    delete shared;
    return E_OUTOFMEMORY;
  }
  auto* e = new (std::nothrow) ConnectionsEnum(shared, 0);
  // The enumerator took its own reference to the snapshot.
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
  if (!e) return E_OUTOFMEMORY;
  *pp = e;
  return S_OK;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Snapshot() {
  std::vector<ComPtr<IUnknown>> out;
  std::lock_guard<std::mutex> lock(m_lock);
  out.reserve(m_sinks.size());
  for (const auto& s : m_sinks) out.emplace_back(s.sink);
  return out;
}

std::vector<ComPtr<IDispatch>> ConnectionPoint::SnapshotDispatch() {
  std::vector<ComPtr<IDispatch>> out;
  std::lock_guard<std::mutex> lock(m_lock);
  out.reserve(m_sinks.size());
  for (const auto& s : m_sinks) out.emplace_back(static_cast<IDispatch*>(s.sink));
  return out;
}

size_t ConnectionPoint::SinkCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sinks.size();
}

void ConnectionPoint::UnadviseAll() {
  std::vector<Sink> sinks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sinks.swap(m_sinks);
  }
  for (auto& s : sinks) s.sink->Release();
}

// ---------------------------------------------------------------------------

ConnectionPointContainerImpl::ConnectionPointContainerImpl(std::initializer_list<const IID*> iids) {
  m_points.reserve(iids.size());
  try {
    for (const IID* iid : iids) m_points.push_back(new ConnectionPoint(this, iid));
  } catch (...) {
    for (auto* p : m_points) delete p;
    throw;
  }
}

ConnectionPointContainerImpl::~ConnectionPointContainerImpl() {
  for (auto* p : m_points) delete p;
}

ConnectionPoint* ConnectionPointContainerImpl::FindPoint(REFIID riid) {
  for (auto* p : m_points)
    if (p->Iid() == riid) return p;
  return nullptr;
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** pp) {
  if (!pp) return E_POINTER;
  *pp = FindPoint(riid);
  if (!*pp) return CONNECT_E_NOCONNECTION;
  (*pp)->AddRef();
  return S_OK;
}

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  try {
    std::vector<IConnectionPoint*> points(m_points.begin(), m_points.end());
    *pp = new PointsEnum(this, std::move(points), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace ryn
