// The ordered collection of named texts: request and response headers, query
// and posted variables, upload part headers, gateway environments.
#pragma once

#include <memory>
#include <vector>

#include "objects/WebHeader.h"

// A host or script engine may release a collection on a thread of its own:
// the count is atomic (the contents belong to one thread at a time).
class CWebHeaders : public ryn::ObjectRoot<ryn::AtomicCount>,
                    public ryn::DispatchImpl<CWebHeaders, IWebHeaders>,
                    public ryn::SupportErrorInfoImpl<&IID_IWebHeaders> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebHeaders, &IID_IWebHeaders>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  ~CWebHeaders();

  HRESULT STDMETHODCALLTYPE get_Item(VARIANT Index, IWebHeader** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Count(short* pVal) override;
  HRESULT STDMETHODCALLTYPE Exists(VARIANT Index, VARIANT_BOOL* success) override;
  HRESULT STDMETHODCALLTYPE ToString(BSTR* str) override;
  HRESULT STDMETHODCALLTYPE Add(BSTR Name, VARIANT Value, IWebHeader** hdr) override;
  HRESULT STDMETHODCALLTYPE Remove(VARIANT Index) override;
  HRESULT STDMETHODCALLTYPE RemoveAll() override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** pVal) override;

  // By name (a string, folded) or by 0-based index (anything else, converted
  // to a 16-bit integer). With addIfMissing a name that matches nothing is
  // appended. out may be null; a found entry gets a reference for it.
  HRESULT Lookup(const VARIANT& index, IWebHeader** out, bool addIfMissing);
  // The first entry whose folded name equals lowerName (not folded itself),
  // or null. The pointer stays valid until the next GetValueA on this
  // collection that finds a header.
  const char* GetValueA(const char* lowerName);
  HRESULT AddA(const char* name, const char* value, int byteLength);
  HRESULT AddSzA(const char* name, const char* value);
  // Replaces the value of the first entry whose name equals name (ASCII case
  // ignored), else appends.
  HRESULT SetA(const char* name, const char* value, int byteLength);
  HRESULT SetSzA(const char* name, const char* value);
  // Appends the header of a line "name: value" and returns it without a
  // reference of its own, or null (nothing added) without ": ".
  CWebHeader* ParseLineA(const char* line);

  // The entry at position i, or null.
  CWebHeader* At(size_t i) const { return i < Items.size() ? Items[i] : nullptr; }
  // Removes the entry at position i.
  void RemoveAt(size_t i);

  std::vector<CWebHeader*> Items;  // one reference each
  std::unique_ptr<char[]> ValueScratch;

 private:
  // Position of the entry that index selects by name (folded; *name is then
  // set) or by position, or -1.
  long Find(const VARIANT& index, const OLECHAR** name, size_t* nameLength) const;
  CWebHeader* Append();
};
