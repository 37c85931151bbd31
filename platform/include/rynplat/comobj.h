// The COM class library: object roots with plain or atomic reference counts,
// interface lists for QueryInterface, creators for standalone and aggregated
// objects, class factories, the module lock count, ISupportErrorInfo,
// connection points and IEnumVARIANT over snapshots, and error reporting.
//
// A class is written like this:
//
//   class CWebHeader : public ryn::ObjectRoot<>,
//                      public ryn::DispatchImpl<CWebHeader, IWebHeader>,
//                      public ryn::SupportErrorInfoImpl<&IID_IWebHeader> {
//    public:
//     using Interfaces = ryn::InterfaceList<ryn::Dual<IWebHeader, &IID_IWebHeader>,
//                                           ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
//     ...
//   };
//
// The class leaves IUnknown abstract; ryn::ComObject<T> (standalone) and
// ryn::AggObject<T> (aggregated) supply it. Make objects of your own classes
// with ryn::CreateObject<T>(&p), hand them out through the class factory with
// ryn::Creator<T>::CreateInstance.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "rynplat/com.h"
#include "rynplat/dispatch.h"

#define RYNPLAT_HIDDEN __attribute__((visibility("hidden")))

namespace ryn {

// ---------------------------------------------------------------------------
// Module: the lock count of one shared object (component, host, test binary).
// Every live object of a class and every LockServer(TRUE) not yet undone holds
// it. Each shared object that includes this header has its own module, so a
// component's DllCanUnloadNow counts only its own objects.

class Module {
 public:
  constexpr Module() = default;
  LONG Lock() { return m_lockCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  LONG Unlock() { return m_lockCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  LONG GetLockCount() const { return m_lockCount.load(std::memory_order_acquire); }
  // DllCanUnloadNow: S_OK when nothing holds the module.
  HRESULT CanUnloadNow() const { return GetLockCount() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<LONG> m_lockCount{0};
};

RYNPLAT_HIDDEN inline Module g_module;
inline Module& GetModule() { return g_module; }

// ---------------------------------------------------------------------------
// Reference counts

struct PlainCount {
  ULONG value = 0;
  ULONG Increment() { return ++value; }
  ULONG Decrement() { return --value; }
};

// For objects that cross threads (server, users, shared session collections).
struct AtomicCount {
  std::atomic<ULONG> value{0};
  ULONG Increment() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Decrement() { return value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
};

// ---------------------------------------------------------------------------
// Object root

// Non-template part, so code can tell object classes from interfaces.
class ObjectRootBase {
 public:
  // The object's controlling IUnknown: the object itself when standalone, the
  // outer object when aggregated. Set by the wrapper before FinalConstruct.
  IUnknown* GetControllingUnknown() const { return m_controlling; }
  // Reference counting on a class pointer (T* has several IUnknown bases, so
  // p->AddRef() would be ambiguous there).
  ULONG AddRefObject() { return m_controlling->AddRef(); }
  ULONG ReleaseObject() { return m_controlling->Release(); }

  // Called once the object is fully built; a failure destroys the object and
  // becomes the result of its creation.
  HRESULT FinalConstruct() { return S_OK; }
  // Called just before the object is destroyed.
  void FinalRelease() {}

  IUnknown* m_controlling = nullptr;

 protected:
  ObjectRootBase() : m_module(&GetModule()) { m_module->Lock(); }
  ~ObjectRootBase() { m_module->Unlock(); }
  ObjectRootBase(const ObjectRootBase&) = delete;
  ObjectRootBase& operator=(const ObjectRootBase&) = delete;

 private:
  // Remembered so lock and unlock always meet in the same module, even when
  // construction and destruction code come from different shared objects.
  Module* m_module;
};

template <class Count = PlainCount>
class ObjectRoot : public ObjectRootBase {
 public:
  using CountType = Count;
  Count m_refCount;
};

// A reference for a caller on another thread, unless the count already
// reached zero and the object is being destroyed. An aggregated object's
// lifetime is its outer object's, which the caller holds.
template <class T>
bool AddRefUnlessDying(T* self) {
  if (self->GetControllingUnknown() != T::Interfaces::Identity(self)) {
    self->AddRefObject();
    return true;
  }
  ULONG n = self->m_refCount.value.load();
  do {
    if (n == 0) return false;
  } while (!self->m_refCount.value.compare_exchange_weak(n, n + 1));
  return true;
}

// ---------------------------------------------------------------------------
// Interface lists

// An interface answered for one IID.
template <class I, const IID* Iid>
struct Entry {
  template <class T>
  static void* Find(T* self, REFIID riid) {
    return riid == *Iid ? static_cast<void*>(static_cast<I*>(self)) : nullptr;
  }
  template <class T>
  static IUnknown* Identity(T* self) {
    return static_cast<I*>(self);
  }
};

// A dual interface: answers its IID and IID_IDispatch with the same pointer.
template <class I, const IID* Iid>
struct Dual {
  template <class T>
  static void* Find(T* self, REFIID riid) {
    return (riid == *Iid || riid == IID_IDispatch) ? static_cast<void*>(static_cast<I*>(self)) : nullptr;
  }
  template <class T>
  static IUnknown* Identity(T* self) {
    return static_cast<I*>(self);
  }
};

// The interfaces of a class, first one gives the IUnknown identity.
template <class First, class... Rest>
struct InterfaceList {
  template <class T>
  static IUnknown* Identity(T* self) {
    return First::Identity(self);
  }
  template <class T>
  static void* Find(T* self, REFIID riid) {
    if (riid == IID_IUnknown) return Identity(self);
    void* p = First::Find(self, riid);
    ((p = p ? p : Rest::Find(self, riid)), ...);
    return p;
  }
};

// QueryInterface over T::Interfaces; AddRefs the result through itself.
template <class T>
HRESULT QueryInterfaceOf(T* self, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  void* p = T::Interfaces::Find(self, riid);
  *ppv = p;
  if (!p) return E_NOINTERFACE;
  static_cast<IUnknown*>(p)->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Wrappers that supply IUnknown

// A standalone object.
template <class T>
class ComObject final : public T {
 public:
  template <class... Args>
  explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {
    this->m_controlling = T::Interfaces::Identity(static_cast<T*>(this));
  }
  ~ComObject() { this->FinalRelease(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceOf(static_cast<T*>(this), riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->m_refCount.Increment(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = this->m_refCount.Decrement();
    if (n == 0) delete this;
    return n;
  }
};

// The object inside an aggregate: every IUnknown call goes to the outer object.
template <class T>
class ContainedObject final : public T {
 public:
  explicit ContainedObject(IUnknown* outer) { this->m_controlling = outer; }
  ~ContainedObject() { this->FinalRelease(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return this->m_controlling->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->m_controlling->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->m_controlling->Release(); }

  // The inner lookup that the non-delegating IUnknown uses.
  void* FindInner(REFIID riid) { return T::Interfaces::Find(static_cast<T*>(this), riid); }
};

// An aggregated object: this IUnknown is the inner, non-delegating one that
// only the outer object holds; its other interfaces delegate to the outer.
template <class T>
class AggObject final : public IUnknown {
 public:
  explicit AggObject(IUnknown* outer) : m_contained(outer) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    void* p = m_contained.FindInner(riid);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    static_cast<IUnknown*>(p)->AddRef();  // delegates to the outer object
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_refCount.Increment(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = m_refCount.Decrement();
    if (n == 0) delete this;
    return n;
  }

  T* Object() { return &m_contained; }

 private:
  typename T::CountType m_refCount;
  ContainedObject<T> m_contained;
};

// ---------------------------------------------------------------------------
// Creation

typedef HRESULT (*CreateInstanceFn)(IUnknown* outer, REFIID riid, void** ppv);

namespace detail {
// Runs FinalConstruct on a new object that holds one reference and queries
// it; the reference is then given back, so a failure destroys the object.
// An exception (allocation failures throw) counts as E_OUTOFMEMORY.
template <class W, class T>
HRESULT FinishCreation(W* w, T* object, REFIID riid, void** ppv) {
  w->AddRef();
  HRESULT hr;
  try {
    hr = object->FinalConstruct();
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = w->QueryInterface(riid, ppv);
  w->Release();
  return hr;
}
}  // namespace detail

template <class T>
struct Creator {
  // Creates a standalone object, or an aggregated one when outer is given (the
  // outer object may then only ask for IID_IUnknown). No exception crosses
  // the class factory: a constructor that throws gives E_OUTOFMEMORY.
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    if (outer) {
      AggObject<T>* agg;
      try {
        agg = new AggObject<T>(outer);
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      return detail::FinishCreation(agg, agg->Object(), riid, ppv);
    }
    ComObject<T>* obj;
    try {
      obj = new ComObject<T>();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return detail::FinishCreation(obj, obj, riid, ppv);
  }
};

// Makes an object of one of our own classes and returns its class pointer
// with one reference (release it with p->ReleaseObject() or a ComPtr<T>).
template <class T, class... Args>
HRESULT CreateObject(T** pp, Args&&... args) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  ComObject<T>* obj;
  try {
    obj = new ComObject<T>(std::forward<Args>(args)...);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  obj->AddRef();
  HRESULT hr;
  try {
    hr = obj->FinalConstruct();
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    obj->Release();
    return hr;
  }
  *pp = obj;
  return S_OK;
}

// ---------------------------------------------------------------------------
// ComPtr: holds one reference to an interface or to an object class.

namespace detail {
template <class T>
inline void AddRefAny(T* p) {
  if constexpr (std::is_base_of_v<ObjectRootBase, T>)
    p->AddRefObject();
  else
    p->AddRef();
}
template <class T>
inline void ReleaseAny(T* p) {
  if constexpr (std::is_base_of_v<ObjectRootBase, T>)
    p->ReleaseObject();
  else
    p->Release();
}
}  // namespace detail

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : m_p(p) {
    if (m_p) detail::AddRefAny(m_p);
  }
  ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
  ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.m_p = p;
    return c;
  }
  // Gives up the reference without releasing it.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  void Reset() {
    if (m_p) {
      T* p = m_p;
      m_p = nullptr;
      detail::ReleaseAny(p);
    }
  }
  // For out parameters: releases the current reference first.
  T** operator&() {
    Reset();
    return &m_p;
  }
  void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  operator T*() const { return m_p; }

 private:
  T* m_p = nullptr;
};

// ---------------------------------------------------------------------------
// ISupportErrorInfo: S_OK for the class's own interface, S_FALSE otherwise.

template <const IID* Iid>
class SupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == *Iid ? S_OK : S_FALSE;
  }
};

// ---------------------------------------------------------------------------
// Error reporting

// Sets the calling thread's error information (description converted from
// the thread's ANSI code page, source = ProgIDFromCLSID of the class or none,
// GUID = the class id, no help file, context 0) and returns hr.
RYNPLAT_API HRESULT ReportErrorText(REFCLSID raisingClass, HRESULT hr, const char* description);
// The same with a UTF-16 description.
RYNPLAT_API HRESULT ReportErrorTextW(REFCLSID raisingClass, HRESULT hr, LPCOLESTR description);

// ---------------------------------------------------------------------------
// Class table and class factories

enum class ThreadingModel { Apartment, Both, Free };

// One class of a component: identity, creator and registration data.
struct ClassEntry {
  const CLSID* clsid;
  // The creator, read at each creation: a slot that the class's own source
  // file fills (see RYN_OBJECT_ENTRY); an empty slot means the class is not
  // built in and answers CLASS_E_CLASSNOTAVAILABLE.
  const CreateInstanceFn* create;
  const char* progId;               // versioned, e.g. "Maker.Thing.1"
  const char* versionIndependentProgId;
  const char* displayName;          // e.g. "Thing Class"
  ThreadingModel threading;
  bool curVer;                      // write CurVer under the version-independent ProgID
  bool programmable;                // write the empty "Programmable" key
  const GUID* typeLib;              // write "TypeLib" when given
};

// A class factory for one entry. Factories live as long as their module's
// class table; they do not hold the module (LockServer does).
class RYNPLAT_API ClassFactory final : public IClassFactory {
 public:
  ClassFactory(const ClassEntry* entry, Module* module) : m_entry(entry), m_module(module) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  const ClassEntry* m_entry;
  Module* m_module;
  std::atomic<ULONG> m_refs{0};
};

// The class table of a component with its factories: DllGetClassObject and
// registration work from it.
class RYNPLAT_API ClassTable {
 public:
  ClassTable(const ClassEntry* entries, size_t count, Module* module);
  ~ClassTable();
  ClassTable(const ClassTable&) = delete;
  ClassTable& operator=(const ClassTable&) = delete;

  // CLASS_E_CLASSNOTAVAILABLE for a class id that the table lacks.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  // Writes every class's keys (its CLSID\{id} key removed first), in table
  // order, with modulePath as the InprocServer32 value. Returns the first
  // failure.
  HRESULT RegisterServer(const char* modulePath);
  // Removes what RegisterServer wrote; the "CLSID" key itself stays.
  HRESULT UnregisterServer();

  size_t Count() const { return m_count; }
  const ClassEntry& At(size_t i) const { return m_entries[i]; }

 private:
  const ClassEntry* m_entries;
  size_t m_count;
  Module* m_module;
  std::vector<std::unique_ptr<ClassFactory>> m_factories;
};

// Type library registration (the library as the generated header describes
// it): HKCR\TypeLib\{libid}\<major.minor> = help string, "0\linux64" = path,
// FLAGS, HELPDIR; and for each interface HKCR\Interface\{iid} = name with
// TypeLib and its Version under it.
struct TypeLibInterface {
  const IID* iid;
  const char* name;
};
RYNPLAT_API HRESULT RegisterTypeLibInfo(const TypeLibInfo& info, const TypeLibInterface* interfaces, size_t count,
                                        const char* path);
RYNPLAT_API HRESULT UnregisterTypeLibInfo(const TypeLibInfo& info, const TypeLibInterface* interfaces,
                                          size_t count);

// Creator slots filled by RYN_OBJECT_ENTRY from each class's own source file,
// so a component's class table can take the creators by row. Rows are 1-based.
constexpr size_t kMaxObjectRows = 64;
RYNPLAT_HIDDEN inline CreateInstanceFn g_objectCreators[kMaxObjectRows + 1] = {};
// The slot of a row, for ClassEntry::create.
constexpr const CreateInstanceFn* ObjectSlot(size_t row) { return &g_objectCreators[row]; }

struct ObjectEntryRegistrar {
  ObjectEntryRegistrar(size_t row, CreateInstanceFn fn) {
    if (row <= kMaxObjectRows) g_objectCreators[row] = fn;
  }
};

#define RYN_OBJECT_ENTRY(row, cls) \
  static const ::ryn::ObjectEntryRegistrar ryn_object_entry_##cls{row, &::ryn::Creator<cls>::CreateInstance}

// ---------------------------------------------------------------------------
// Connection points

class ConnectionPointContainerImpl;

// One connection point with a locked sink list. Its reference count is the
// container's: AddRef/Release go to the owning object.
class RYNPLAT_API ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* container, const IID* iid);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  // Queries the sink for the connection interface, else IDispatch.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Iid() const { return *m_iid; }
  // The current sinks, each with a reference, for firing outside the lock.
  // The pointers are those Advise obtained (the connection interface, else
  // IDispatch); SnapshotDispatch is for dispinterface and dual connection
  // interfaces, whose pointers are IDispatch pointers.
  std::vector<ComPtr<IUnknown>> Snapshot();
  std::vector<ComPtr<IDispatch>> SnapshotDispatch();
  size_t SinkCount();
  // Releases every sink (the owner's destruction).
  void UnadviseAll();

 private:
  struct Sink {
    DWORD cookie;
    IUnknown* sink;
  };
  IConnectionPointContainer* m_container;
  const IID* m_iid;
  std::mutex m_lock;
  std::vector<Sink> m_sinks;
  DWORD m_nextCookie = 1;
};

// Base of a class that is a connection-point container. Construct it with
// the connection interfaces; the points are created at once and release
// their sinks when the object is destroyed.
class RYNPLAT_API ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  ConnectionPoint& Point(size_t i) { return *m_points[i]; }
  ConnectionPoint* FindPoint(REFIID riid);
  size_t PointCount() const { return m_points.size(); }

 protected:
  explicit ConnectionPointContainerImpl(std::initializer_list<const IID*> iids);
  ~ConnectionPointContainerImpl();

 private:
  std::vector<ConnectionPoint*> m_points;
};

// ---------------------------------------------------------------------------
// IEnumVARIANT over a snapshot

// Makes an enumerator that owns the given variants (they are cleared when the
// enumerator and all its clones are gone). Next hands out VariantCopy copies.
RYNPLAT_API HRESULT CreateVariantEnumerator(std::vector<VARIANT>&& items, IEnumVARIANT** ppEnum);
// The same, copying the items (VariantCopy) first.
RYNPLAT_API HRESULT CreateVariantEnumeratorCopy(const VARIANT* items, size_t count, IEnumVARIANT** ppEnum);

// ---------------------------------------------------------------------------
// GUID text helpers (narrow "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")

RYNPLAT_API void GuidToString(REFGUID guid, char out[39]);
RYNPLAT_API bool GuidFromString(const char* s, GUID* guid);

}  // namespace ryn
