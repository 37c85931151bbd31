#include "objects/WebHeaders.h"

#include <cstring>

#include "frame/ClassTable.h"
#include "objects/CollectionIndex.h"
#include "common/ComGuard.h"
#include "objects/NameFolding.h"
#include "objects/ObjectEnum.h"
#include "rynplat/crt_string.h"

RYN_OBJECT_ENTRY(kRowWebHeaders, CWebHeaders);

CWebHeaders::~CWebHeaders() { RemoveAll(); }

CWebHeader* CWebHeaders::Append() {
  CWebHeader* header = nullptr;
  if (FAILED(ryn::CreateObject(&header))) return nullptr;
  try {
    Items.push_back(header);
  } catch (...) {
    header->ReleaseObject();
    throw;
  }
  return header;
}

void CWebHeaders::RemoveAt(size_t i) {
  if (i >= Items.size()) return;
  CWebHeader* header = Items[i];
  Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(i));
  header->ReleaseObject();
}

long CWebHeaders::Find(const VARIANT& index, const OLECHAR** name, size_t* nameLength) const {
  *name = nullptr;
  if (IndexName(index, name, nameLength)) return FindByFoldedName(Items, FoldName(*name, *nameLength));
  SHORT n;
  if (!IndexPosition(index, &n) || n < 0 || static_cast<size_t>(n) >= Items.size()) return -1;
  return n;
}

HRESULT CWebHeaders::Lookup(const VARIANT& index, IWebHeader** out, bool addIfMissing) {
  if (out) *out = nullptr;
  const OLECHAR* name;
  size_t nameLength = 0;
  const long position = Find(index, &name, &nameLength);
  if (position < 0) {
    if (!name || !addIfMissing) return E_INVALIDARG;
    CBstrString wanted(name, static_cast<UINT>(nameLength));
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    Add(wanted, missing, out);
    return S_OK;
  }
  if (out) {
    CWebHeader* header = Items[static_cast<size_t>(position)];
    header->AddRefObject();
    *out = header;
  }
  return S_OK;
}

HRESULT CWebHeaders::get_Item(VARIANT Index, IWebHeader** pVal) {
  return ComGuard([&] { return Lookup(Index, pVal, true); });
}

HRESULT CWebHeaders::get_Count(short* pVal) {
  if (pVal) *pVal = static_cast<short>(Items.size());
  return S_OK;
}

HRESULT CWebHeaders::Exists(VARIANT Index, VARIANT_BOOL* success) {
  if (!success) return S_OK;
  return ComGuard([&] {
    const HRESULT hr = Lookup(Index, nullptr, false);
    *success = SUCCEEDED(hr) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CWebHeaders::ToString(BSTR* str) {
  if (!str) return S_OK;
  *str = nullptr;
  return ComGuard([&] {
    CBstrString all;
    for (CWebHeader* header : Items) {
      if (header->Value.IsEmpty()) continue;
      all += header->Text();
      all += u"\r\n";
    }
    *str = all.Detach();
    return S_OK;
  });
}

HRESULT CWebHeaders::Add(BSTR Name, VARIANT Value, IWebHeader** hdr) {
  if (hdr) *hdr = nullptr;
  return ComGuard([&] {
    CWebHeader* header = Append();
    if (!header) return E_OUTOFMEMORY;
    const VARIANT* v = UnwrapVariant(&Value);
    if (v->vt == VT_BSTR)
      header->put_Value(v->bstrVal);
    else if (v->vt == (VT_BSTR | VT_BYREF) && v->pbstrVal)
      header->put_Value(*v->pbstrVal);
    header->put_Name(Name);
    if (hdr) {
      header->AddRefObject();
      *hdr = header;
    }
    return S_OK;
  });
}

HRESULT CWebHeaders::Remove(VARIANT Index) {
  return ComGuard([&] {
    const OLECHAR* name;
    size_t nameLength;
    // An object only by its identity.
    const long position =
        IsObjectIndex(Index) ? FindByIdentity<IWebHeader>(Items, IndexObject(Index)) : Find(Index, &name, &nameLength);
    if (position < 0) return E_INVALIDARG;
    RemoveAt(static_cast<size_t>(position));
    return S_OK;
  });
}

HRESULT CWebHeaders::RemoveAll() {
  // Released first to last; taken out of Items at once, so a long list is
  // not shifted once per entry.
  std::vector<CWebHeader*> items;
  items.swap(Items);
  for (CWebHeader* header : items) header->ReleaseObject();
  return S_OK;
}

HRESULT CWebHeaders::get__NewEnum(IUnknown** pVal) { return NewObjectEnum<IWebHeader>(Items, pVal); }

const char* CWebHeaders::GetValueA(const char* lowerName) {
  const std::u16string wanted = DecodeText(CP_THREAD_ACP, lowerName);
  const long position = FindByFoldedName(Items, wanted);
  if (position < 0) return nullptr;
  const CBstrString& value = Items[static_cast<size_t>(position)]->Value;
  const std::string bytes = EncodeText(CP_ACP, value.Bstr, value.Length());
  const size_t n = std::strlen(bytes.c_str());  // up to the first zero byte
  std::unique_ptr<char[]> scratch(new char[n + 1]);
  std::memcpy(scratch.get(), bytes.c_str(), n);
  scratch[n] = 0;
  ValueScratch = std::move(scratch);
  return ValueScratch.get();
}

HRESULT CWebHeaders::AddA(const char* name, const char* value, int byteLength) {
  return ComGuard([&] {
    CWebHeader* header = Append();
    if (!header) return E_OUTOFMEMORY;
    header->Name = CBstrString(name);
    if (value && byteLength > 0) header->Value.SetMultiByte(1, value, static_cast<size_t>(byteLength));
    return S_OK;
  });
}

HRESULT CWebHeaders::AddSzA(const char* name, const char* value) {
  return AddA(name, value, value ? static_cast<int>(std::strlen(value)) : 0);
}

HRESULT CWebHeaders::SetA(const char* name, const char* value, int byteLength) {
  for (CWebHeader* header : Items) {
    const std::string current = EncodeText(CP_ACP, header->Name.Bstr, header->Name.Length());
    if (_stricmp(current.c_str(), name ? name : "") != 0) continue;
    return ComGuard([&] {
      if (value && byteLength > 0)
        header->Value.SetMultiByte(1, value, static_cast<size_t>(byteLength));
      else
        header->Value.Empty();
      return S_OK;
    });
  }
  return AddA(name, value, byteLength);
}

HRESULT CWebHeaders::SetSzA(const char* name, const char* value) {
  return SetA(name, value, value ? static_cast<int>(std::strlen(value)) : 0);
}

CWebHeader* CWebHeaders::ParseLineA(const char* line) {
  if (!line) return nullptr;
  const char* separator = std::strstr(line, ": ");
  if (!separator) return nullptr;
  try {
    CWebHeader* header = Append();
    if (!header) return nullptr;
    header->Name.SetMultiByte(1, line, static_cast<size_t>(separator - line));
    header->Value.SetMultiByte(1, separator + 2);
    return header;
  } catch (const CComException&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
