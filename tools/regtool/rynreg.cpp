// rynreg [-u] [-s] <component.so>
//   Loads the component and calls DllRegisterServer (or, with -u,
//   DllUnregisterServer). -s prints nothing. Exit status: 0 success, 1 bad
//   usage, 3 the library did not load, 4 the entry point is missing, 5 the
//   call failed.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rynplat/types.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: rynreg [-u] [-s] <component.so>\n"); }

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0)
      unregister = true;
    else if (std::strcmp(argv[i], "-s") == 0)
      silent = true;
    else if (argv[i][0] == '-' || file) {
      Usage();
      return 1;
    } else
      file = argv[i];
  }
  if (!file) {
    Usage();
    return 1;
  }

  // The component registers the path it was loaded from, so load it by its
  // full path (a bare name would make dlopen search the library path).
  std::string path = file;
  if (char* real = ::realpath(file, nullptr)) {
    path = real;
    std::free(real);
  }
  void* lib = ::dlopen(path.c_str(), RTLD_NOW);
  if (!lib) {
    if (!silent) std::fprintf(stderr, "rynreg: %s could not be loaded: %s\n", file, ::dlerror());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(lib, entry));
  if (!fn) {
    if (!silent) std::fprintf(stderr, "rynreg: %s has no entry point %s\n", file, entry);
    return 4;
  }
  HRESULT hr = fn();
  if (FAILED(hr)) {
    if (!silent) std::fprintf(stderr, "rynreg: %s in %s failed with 0x%08X\n", entry, file, static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("%s in %s succeeded.\n", entry, path.c_str());
  // The library stays loaded until exit, as the unload handler expects.
  return 0;
}
