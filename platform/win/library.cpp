// Dynamic libraries: dlopen with RTLD_NOW, counted per path, and the socket
// module "ws2_32.dll" that the layer supplies itself.
#include "kernel.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace ryn::plat {
// Implemented by the socket layer: the entries of the built-in socket module.
FARPROC Ws2ProcAddress(const char* name);
}  // namespace ryn::plat

namespace {

struct Loaded {
  void* handle = nullptr;
  int count = 0;
};

struct LibraryTable {
  std::mutex lock;
  std::map<std::string, Loaded> byPath;
};

LibraryTable& Libraries() {
  static LibraryTable* t = new LibraryTable;
  return *t;
}

// A distinct address that stands for the built-in socket module.
char g_ws2Marker;
HMODULE Ws2Module() { return reinterpret_cast<HMODULE>(&g_ws2Marker); }

bool IsWs2Name(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return base == "ws2_32.dll" || base == "ws2_32";
}

}  // namespace

extern "C" {

RYNPLAT_API HMODULE WINAPI LoadLibraryA(LPCSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (IsWs2Name(p)) return Ws2Module();
  auto& t = Libraries();
  std::lock_guard g(t.lock);
  Loaded& l = t.byPath[p];
  if (l.count == 0) {
    l.handle = ::dlopen(p.c_str(), RTLD_NOW);
    if (!l.handle) {
      t.byPath.erase(p);
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  ++l.count;
  return static_cast<HMODULE>(l.handle);
}

RYNPLAT_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  FARPROC f = nullptr;
  if (module == Ws2Module()) {
    f = ryn::plat::Ws2ProcAddress(name);
  } else {
    void* sym = ::dlsym(module, name);
    f = reinterpret_cast<FARPROC>(sym);
  }
  if (!f) SetLastError(ERROR_PROC_NOT_FOUND);
  return f;
}

RYNPLAT_API BOOL WINAPI FreeLibrary(HMODULE module) {
  if (module == Ws2Module()) return TRUE;
  auto& t = Libraries();
  std::lock_guard g(t.lock);
  for (auto it = t.byPath.begin(); it != t.byPath.end(); ++it) {
    if (it->second.handle == module) {
      if (--it->second.count == 0) {
        ::dlclose(it->second.handle);
        t.byPath.erase(it);
      }
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // extern "C"
