// The server's ordered collection of loaded ISAPI extension and filter
// libraries. The gateway reads Items and the entries' fields directly.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "gateway/ISAPIExtension.h"

// The server hands the collection to the host, which may release it on a
// thread of its own: the count is atomic.
class CISAPIExtensions : public ryn::ObjectRoot<ryn::AtomicCount>,
                         public ryn::DispatchImpl<CISAPIExtensions, IISAPIExtensions>,
                         public ryn::SupportErrorInfoImpl<&IID_IISAPIExtensions> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IISAPIExtensions, &IID_IISAPIExtensions>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  ~CISAPIExtensions();

  HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, IISAPIExtension** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Count(short* pVal) override;
  HRESULT STDMETHODCALLTYPE Add(BSTR FullPath, VARIANT Name, IISAPIExtension** hdr) override;
  HRESULT STDMETHODCALLTYPE Remove(VARIANT Index) override;
  HRESULT STDMETHODCALLTYPE RemoveAll() override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** pVal) override;

  // The first entry for which match(position, entry) answers true, with a
  // reference for the caller; null when none does. Any thread: gateway runs
  // look their extension up while the host may change the collection.
  CISAPIExtension* AcquireFirst(const std::function<bool(size_t, CISAPIExtension*)>& match);

  // One reference each, in the order of Add. Changed and read under
  // ItemsLock; the entries are released outside it, since a last release
  // runs TerminateExtension and unloads the library.
  std::vector<CISAPIExtension*> Items;

 private:
  // Position of the entry that index selects (a name, folded, or a 0-based
  // position), or -1. Returns with `lock` (on ItemsLock) held; the index is
  // converted before, since that may call into an object it holds.
  long Find(const VARIANT& index, std::unique_lock<std::mutex>& lock);

  std::mutex ItemsLock;
};
