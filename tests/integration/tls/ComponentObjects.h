// Objects of the components made without a registry, through a component's
// own class-object entry point: the web server component's is linked into
// the test, the certificate component's is looked up in its library.
#pragma once

#include <dlfcn.h>

#include "rynplat/com.h"

namespace harness {

// The entry point of the component library at `path`, which stays loaded;
// nullptr when it cannot be loaded.
inline LPFNGETCLASSOBJECT EntryPoint(const char* path) {
  void* library = dlopen(path, RTLD_NOW);
  return library ? reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject")) : nullptr;
}

// A new object asked for `iid`, or nullptr.
template <class I>
I* Create(LPFNGETCLASSOBJECT getClassObject, REFCLSID clsid, REFIID iid) {
  IClassFactory* factory = nullptr;
  if (!getClassObject || FAILED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
    return nullptr;
  I* object = nullptr;
  factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
  factory->Release();
  return object;
}

}  // namespace harness
