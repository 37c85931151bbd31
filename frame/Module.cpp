// The library's load and unload handlers (what DllMain does on Windows) and
// the four exported entry points.

#include "frame/Module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "frame/ClassTable.h"

#define RYN_EXPORT extern "C" __attribute__((visibility("default")))

CRITICAL_SECTION SocketStartupLock;

// The socket layer defines these; weak references keep the library loadable
// in a build that does not contain it.
extern LONG g_SocketRuntimeStarted __attribute__((weak));
void SocketRuntimeCleanup() __attribute__((weak));

namespace {

std::string g_modulePath;

std::string FindModulePath() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&FindModulePath), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    // A relative name (loaded by relative path): make it absolute.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  return path;
}

// Process attach. Threads need no notifications here, so there is nothing
// to turn off.
__attribute__((constructor)) void OnLoad() {
  InitializeCriticalSection(&SocketStartupLock);
  g_modulePath = FindModulePath();
  ComponentClassTable();
}

// Process detach.
__attribute__((destructor)) void OnUnload() {
  if (&g_SocketRuntimeStarted && g_SocketRuntimeStarted && SocketRuntimeCleanup) SocketRuntimeCleanup();
  DeleteCriticalSection(&SocketStartupLock);
}

}  // namespace

const char* ComponentModulePath() { return g_modulePath.c_str(); }

RYN_EXPORT HRESULT DllCanUnloadNow() { return ryn::GetModule().CanUnloadNow(); }

RYN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return ComponentClassTable().GetClassObject(clsid, riid, ppv);
}

RYN_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = ComponentClassTable().RegisterServer(ComponentModulePath());
  if (FAILED(hr)) return hr;
  return RegisterComponentTypeLib(ComponentModulePath());
}

RYN_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = ComponentClassTable().UnregisterServer();
  HRESULT tl = UnregisterComponentTypeLib();
  return FAILED(hr) ? hr : tl;
}
