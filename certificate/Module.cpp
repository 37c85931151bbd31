// Load handler and the four exported entry points of the certificate
// component.
#include "certificate/Module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "rynwebcert_i.h"

#define RYN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const ryn::ClassEntry kClasses[] = {
    {&CLSID_Certificate, ryn::ObjectSlot(1), "Tarvolex.rynWebCertificate.1", "Tarvolex.rynWebCertificate",
     "rynWebCertificate Class", ryn::ThreadingModel::Both, true, true, &LIBID_RYNWEBCERTLib},
};

const ryn::TypeLibInterface kInterfaces[] = {{&IID_ICertificate, "ICertificate"}};

std::string FindModulePath() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&FindModulePath), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

// Computed at first use: a load-time constructor could run before the
// string's own initialisation.
const char* ModulePath() {
  static const std::string path = FindModulePath();
  return path.c_str();
}

}  // namespace

ryn::ClassTable& CertificateClassTable() {
  static ryn::ClassTable table(kClasses, sizeof kClasses / sizeof kClasses[0], &ryn::GetModule());
  return table;
}

RYN_EXPORT HRESULT DllCanUnloadNow() { return ryn::GetModule().CanUnloadNow(); }

RYN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return CertificateClassTable().GetClassObject(clsid, riid, ppv);
}

RYN_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = CertificateClassTable().RegisterServer(ModulePath());
  if (FAILED(hr)) return hr;
  return ryn::RegisterTypeLibInfo(TYPELIB_RYNWEBCERTLib, kInterfaces, 1, ModulePath());
}

RYN_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = CertificateClassTable().UnregisterServer();
  HRESULT tl = ryn::UnregisterTypeLibInfo(TYPELIB_RYNWEBCERTLib, kInterfaces, 1);
  return FAILED(hr) ? hr : tl;
}
