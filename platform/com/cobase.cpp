// COM run-time basics: apartments (nothing to do here), task memory, GUID
// texts, and class lookup through the registry.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "rynplat/comobj.h"
#include "rynplat/registry.h"

namespace {

// Reads the default (or named) REG_SZ value of HKCR\<path>.
bool ReadString(const std::string& path, const char* valueName, std::string* out) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = false;
  if (RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    std::string buf(size, '\0');
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      buf.resize(size);
      while (!buf.empty() && buf.back() == '\0') buf.pop_back();
      *out = buf;
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

std::string Narrow(LPCOLESTR s) {
  if (!s) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, s, -1, r.data(), n, nullptr, nullptr);
  r.resize(static_cast<size_t>(n - 1));
  return r;
}

std::string ClsidKey(REFCLSID clsid) {
  char buf[39];
  ryn::GuidToString(clsid, buf);
  return std::string("CLSID\\") + buf;
}

// Component libraries are loaded once per path and stay loaded.
struct LoadedLibraries {
  std::mutex mutex;
  std::map<std::string, void*> handles;
};

LoadedLibraries& Libraries() {
  static LoadedLibraries* l = new LoadedLibraries;
  return *l;
}

}  // namespace

namespace ryn {

void GuidToString(REFGUID g, char out[39]) {
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

bool GuidFromString(const char* s, GUID* g) {
  if (!s || !g || std::strlen(s) != 38 || s[0] != '{' || s[37] != '}') return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Positions of the 32 digits and of the four dashes in the text.
  static const int dashes[] = {9, 14, 19, 24};
  for (int d : dashes)
    if (s[d] != '-') return false;
  uint8_t bytes[16];
  int b = 0;
  for (int i = 1; i < 37 && b < 16;) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    int h = hex(s[i]), l = hex(s[i + 1]);
    if (h < 0 || l < 0) return false;
    bytes[b++] = static_cast<uint8_t>(h * 16 + l);
    i += 2;
  }
  if (b != 16) return false;
  g->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g->Data4, bytes + 8, 8);
  return true;
}

}  // namespace ryn

extern "C" {

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize(void) {}

void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

HRESULT StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax) {
  if (!buf || cchMax < 39) return 0;  // the count of characters written; 0 when the buffer is too small
  char text[39];
  ryn::GuidToString(guid, text);
  for (int i = 0; i < 39; ++i) buf[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}

HRESULT CLSIDFromString(LPCOLESTR s, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!s) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  char text[40];
  int n = 0;
  for (; s[n] && n < 39; ++n) {
    if (s[n] > 0x7F) return CO_E_CLASSSTRING;
    text[n] = static_cast<char>(s[n]);
  }
  text[n] = '\0';
  if (s[n] || !ryn::GuidFromString(text, clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::string path;
  if (!ReadString(ClsidKey(clsid) + "\\InprocServer32", nullptr, &path) || path.empty()) return REGDB_E_CLASSNOTREG;
  void* lib;
  {
    LoadedLibraries& libs = Libraries();
    std::lock_guard<std::mutex> lock(libs.mutex);
    auto it = libs.handles.find(path);
    if (it != libs.handles.end()) {
      lib = it->second;
    } else {
      lib = ::dlopen(path.c_str(), RTLD_NOW);
      if (!lib) return CO_E_DLLNOTFOUND;
      libs.handles.emplace(path, lib);
    }
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(lib, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  return get(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = Narrow(progId);
  std::string text;
  // A ProgID without a CLSID of its own may name its current version.
  for (int depth = 0; depth < 4 && !name.empty(); ++depth) {
    if (ReadString(name + "\\CLSID", nullptr, &text))
      return ryn::GuidFromString(text.c_str(), clsid) ? S_OK : CO_E_CLASSSTRING;
    std::string cur;
    if (!ReadString(name + "\\CurVer", nullptr, &cur)) break;
    name = cur;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  std::string text;
  if (!ReadString(ClsidKey(clsid) + "\\ProgID", nullptr, &text) || text.empty()) return REGDB_E_CLASSNOTREG;
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return REGDB_E_CLASSNOTREG;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(OLECHAR) * static_cast<size_t>(n)));
  if (!out) return E_OUTOFMEMORY;
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out, n);
  *progId = out;
  return S_OK;
}

}  // extern "C"
