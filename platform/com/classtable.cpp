// Class factories, the class table behind DllGetClassObject, and what class
// and type-library registration write into the registry.

#include <cstdio>
#include <cstring>
#include <string>

#include "rynplat/comobj.h"
#include "rynplat/registry.h"

namespace {

HRESULT FromStatus(LSTATUS st) {
  return st == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(st) & 0xFFFFu));
}

std::string GuidText(REFGUID g) {
  char buf[39];
  ryn::GuidToString(g, buf);
  return buf;
}

// Writes HKCR\<path> (creating it) with an optional REG_SZ value; name NULL
// is the default value.
HRESULT WriteKey(const std::string& path, const char* name = nullptr, const char* value = nullptr) {
  HKEY key;
  LSTATUS st = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                               nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return FromStatus(st);
  if (value)
    st = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(key);
  return FromStatus(st);
}

// Removes HKCR\<path> with everything under it; a missing key is no failure.
HRESULT RemoveTree(const std::string& path) {
  LSTATUS st = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
  return st == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(st);
}

const char* ThreadingText(ryn::ThreadingModel m) {
  switch (m) {
    case ryn::ThreadingModel::Apartment:
      return "Apartment";
    case ryn::ThreadingModel::Free:
      return "Free";
    case ryn::ThreadingModel::Both:
      break;
  }
  return "both";
}

HRESULT RegisterEntry(const ryn::ClassEntry& e, const char* modulePath) {
  const std::string clsid = GuidText(*e.clsid);
  const std::string clsidKey = "CLSID\\" + clsid;
  HRESULT hr;
  // Versioned and version-independent ProgIDs.
  if (FAILED(hr = WriteKey(e.progId, nullptr, e.displayName))) return hr;
  if (FAILED(hr = WriteKey(std::string(e.progId) + "\\CLSID", nullptr, clsid.c_str()))) return hr;
  if (FAILED(hr = WriteKey(e.versionIndependentProgId, nullptr, e.displayName))) return hr;
  if (FAILED(hr = WriteKey(std::string(e.versionIndependentProgId) + "\\CLSID", nullptr, clsid.c_str()))) return hr;
  if (e.curVer && FAILED(hr = WriteKey(std::string(e.versionIndependentProgId) + "\\CurVer", nullptr, e.progId)))
    return hr;
  // The class id's key is written afresh: nothing of an earlier registration stays.
  if (FAILED(hr = RemoveTree(clsidKey))) return hr;
  if (FAILED(hr = WriteKey(clsidKey, nullptr, e.displayName))) return hr;
  if (FAILED(hr = WriteKey(clsidKey + "\\ProgID", nullptr, e.progId))) return hr;
  if (FAILED(hr = WriteKey(clsidKey + "\\VersionIndependentProgID", nullptr, e.versionIndependentProgId))) return hr;
  if (FAILED(hr = WriteKey(clsidKey + "\\InprocServer32", nullptr, modulePath))) return hr;
  if (FAILED(hr = WriteKey(clsidKey + "\\InprocServer32", "ThreadingModel", ThreadingText(e.threading)))) return hr;
  if (e.programmable && FAILED(hr = WriteKey(clsidKey + "\\Programmable"))) return hr;
  if (e.typeLib && FAILED(hr = WriteKey(clsidKey + "\\TypeLib", nullptr, GuidText(*e.typeLib).c_str()))) return hr;
  return S_OK;
}

HRESULT UnregisterEntry(const ryn::ClassEntry& e) {
  HRESULT hr;
  if (FAILED(hr = RemoveTree(e.progId))) return hr;
  if (FAILED(hr = RemoveTree(e.versionIndependentProgId))) return hr;
  // Only the class's own key: "CLSID" itself always stays.
  return RemoveTree("CLSID\\" + GuidText(*e.clsid));
}

}  // namespace

using ryn::RegistryBatch;

namespace ryn {

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// The factory belongs to its class table; the count is kept only so that
// AddRef/Release answer plausibly.
ULONG ClassFactory::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 2; }
ULONG ClassFactory::Release() { return m_refs.fetch_sub(1, std::memory_order_acq_rel); }

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CreateInstanceFn fn = m_entry->create ? *m_entry->create : nullptr;
  if (!fn) return CLASS_E_CLASSNOTAVAILABLE;
  return fn(outer, riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock)
    m_module->Lock();
  else
    m_module->Unlock();
  return S_OK;
}

ClassTable::ClassTable(const ClassEntry* entries, size_t count, Module* module)
    : m_entries(entries), m_count(count), m_module(module) {
  m_factories.reserve(count);
  for (size_t i = 0; i < count; ++i) m_factories.push_back(std::make_unique<ClassFactory>(&entries[i], module));
}

ClassTable::~ClassTable() = default;

HRESULT ClassTable::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (size_t i = 0; i < m_count; ++i) {
    const ClassEntry& e = m_entries[i];
    if (*e.clsid == clsid && e.create && *e.create) return m_factories[i]->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ClassTable::RegisterServer(const char* modulePath) {
  if (!modulePath || !*modulePath) return E_FAIL;
  RegistryBatch batch;
  for (size_t i = 0; i < m_count; ++i)
    if (HRESULT hr = RegisterEntry(m_entries[i], modulePath); FAILED(hr)) return hr;
  return FromStatus(batch.End());
}

HRESULT ClassTable::UnregisterServer() {
  HRESULT first = S_OK;
  RegistryBatch batch;
  for (size_t i = 0; i < m_count; ++i) {
    HRESULT hr = UnregisterEntry(m_entries[i]);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  HRESULT saved = FromStatus(batch.End());
  return FAILED(first) ? first : saved;
}

namespace {
std::string NarrowText(const OLECHAR* s) {
  std::string r;
  if (s)
    for (; *s; ++s) r += *s < 0x80 ? static_cast<char>(*s) : '?';
  return r;
}
// Type library versions are written in hexadecimal, "major.minor".
std::string VersionText(const TypeLibInfo& info) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x.%x", info.majorVersion, info.minorVersion);
  return buf;
}
}  // namespace

HRESULT RegisterTypeLibInfo(const TypeLibInfo& info, const TypeLibInterface* interfaces, size_t count,
                            const char* path) {
  if (!info.libid || !path || !*path || (count && !interfaces)) return E_INVALIDARG;
  const std::string libid = GuidText(*info.libid);
  const std::string version = VersionText(info);
  const std::string base = "TypeLib\\" + libid + "\\" + version;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
  RegistryBatch batch;
  HRESULT hr;
  if (FAILED(hr = RemoveTree("TypeLib\\" + libid))) return hr;
  if (FAILED(hr = WriteKey(base, nullptr, NarrowText(info.helpString).c_str()))) return hr;
  if (FAILED(hr = WriteKey(base + "\\0\\linux64", nullptr, path))) return hr;
  if (FAILED(hr = WriteKey(base + "\\FLAGS", nullptr, "0"))) return hr;
  if (FAILED(hr = WriteKey(base + "\\HELPDIR", nullptr, dir.c_str()))) return hr;
  for (size_t i = 0; i < count; ++i) {
    const std::string key = "Interface\\" + GuidText(*interfaces[i].iid);
    if (FAILED(hr = RemoveTree(key))) return hr;
    if (FAILED(hr = WriteKey(key, nullptr, interfaces[i].name))) return hr;
    if (FAILED(hr = WriteKey(key + "\\TypeLib", nullptr, libid.c_str()))) return hr;
    if (FAILED(hr = WriteKey(key + "\\TypeLib", "Version", version.c_str()))) return hr;
  }
  return FromStatus(batch.End());
}

HRESULT UnregisterTypeLibInfo(const TypeLibInfo& info, const TypeLibInterface* interfaces, size_t count) {
  if (!info.libid || (count && !interfaces)) return E_INVALIDARG;
  RegistryBatch batch;
  HRESULT first = RemoveTree("TypeLib\\" + GuidText(*info.libid));
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = RemoveTree("Interface\\" + GuidText(*interfaces[i].iid));
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  HRESULT saved = FromStatus(batch.End());
  return FAILED(first) ? first : saved;
}

}  // namespace ryn
