// Connection points with locked sink lists, their container, and the two
// snapshot enumerators (connections, connection points).

#include "rynplat/comobj.h"
#include "snapshot_enum.h"

namespace {

// A snapshot of connections; each CONNECTDATA holds a reference to its sink.
struct ConnectionTraits {
  static constexpr bool ZeroIsInvalid = false;
  static HRESULT Copy(CONNECTDATA& out, const CONNECTDATA& item) {
    out = item;
    out.pUnk->AddRef();
    return S_OK;
  }
  static void Clear(CONNECTDATA& out) { out.pUnk->Release(); }
  static void Free(CONNECTDATA& item) { item.pUnk->Release(); }
};
using ConnectionsEnum =
    ryn::detail::SnapshotEnum<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, ConnectionTraits>;

// The connection points of one container: the list holds the container,
// which keeps the points alive.
struct PointTraits {
  static constexpr bool ZeroIsInvalid = false;
  static HRESULT Copy(IConnectionPoint*& out, IConnectionPoint* item) {
    out = item;
    out->AddRef();
    return S_OK;
  }
  static void Clear(IConnectionPoint*& out) { out->Release(); }
  static void Free(IConnectionPoint*&) {}
};
using PointsEnum =
    ryn::detail::SnapshotEnum<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*, PointTraits>;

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
    if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&p))) || !p) return CONNECT_E_CANNOTCONNECT;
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
  auto* shared = new (std::nothrow) ConnectionsEnum::List;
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
  IEnumConnections* e = ConnectionsEnum::Create(shared);
  shared->Release();  // the enumerator took its own reference to the snapshot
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
  auto* list = new (std::nothrow) PointsEnum::List;
  if (!list) return E_OUTOFMEMORY;
  try {
    list->items.assign(m_points.begin(), m_points.end());
  } catch (const std::bad_alloc&) {
    delete list;
    return E_OUTOFMEMORY;
  }
  list->owner = this;
  AddRef();
  *pp = PointsEnum::Create(list);
  list->Release();  // the enumerator took its own reference
  return *pp ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ryn
