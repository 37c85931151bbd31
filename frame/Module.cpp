// The library's load and unload handlers (what DllMain does on Windows) and
// the four exported entry points.

#include "frame/Module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "frame/ClassTable.h"
#include "rynplat/registry.h"

#define RYN_EXPORT extern "C" __attribute__((visibility("default")))

CRITICAL_SECTION SocketStartupLock;

// The socket layer defines these; weak references keep the library loadable
// in a build that does not contain it.
extern LONG g_SocketRuntimeStarted __attribute__((weak));
void SocketRuntimeCleanup() __attribute__((weak));

namespace {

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
  ComponentModulePath();
  ComponentClassTable();
}

// Process detach.
__attribute__((destructor)) void OnUnload() {
  if (&g_SocketRuntimeStarted && g_SocketRuntimeStarted && SocketRuntimeCleanup) SocketRuntimeCleanup();
  DeleteCriticalSection(&SocketStartupLock);
}

}  // namespace

const char* ComponentModulePath() {
  // Made on first use: the load handler may run before this file's globals
  // are initialised.
  static const std::string* path = new std::string(FindModulePath());
  return path->c_str();
}

RYN_EXPORT HRESULT DllCanUnloadNow() { return ryn::GetModule().CanUnloadNow(); }

RYN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return ComponentClassTable().GetClassObject(clsid, riid, ppv);
}

// Both write their keys as one batch: one lock, one write of the file.
RYN_EXPORT HRESULT DllRegisterServer() {
  ryn::RegistryBatch batch;
  HRESULT hr = ComponentClassTable().RegisterServer(ComponentModulePath());
  if (SUCCEEDED(hr)) hr = RegisterComponentTypeLib(ComponentModulePath());
  LSTATUS st = batch.End();
  if (SUCCEEDED(hr) && st != ERROR_SUCCESS) hr = static_cast<HRESULT>(0x80070000u | (st & 0xFFFFu));
  return hr;
}

RYN_EXPORT HRESULT DllUnregisterServer() {
  ryn::RegistryBatch batch;
  HRESULT hr = ComponentClassTable().UnregisterServer();
  HRESULT tl = UnregisterComponentTypeLib();
  LSTATUS st = batch.End();
  if (FAILED(hr)) return hr;
  if (FAILED(tl)) return tl;
  return st == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (st & 0xFFFFu));
}
