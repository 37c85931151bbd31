// The server's ordered collection of loaded ISAPI extension and filter
// libraries. The gateway reads Items and the entries' fields directly.
#pragma once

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

  std::vector<CISAPIExtension*> Items;  // one reference each, in the order of Add

 private:
  // Position of the entry that index selects (a name, folded, or a 0-based
  // position), or -1.
  long Find(const VARIANT& index) const;
};
