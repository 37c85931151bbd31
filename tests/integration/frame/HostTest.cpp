// A host's view of the component: registered by the registration tool into a
// private registry, created by ProgID through CoCreateInstance, used through
// its vtable and through IDispatch, then unregistered.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "PrivateRegistry.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

namespace {

// Drives the component as a separate host would: the registration tool runs as a child through the
// shell, and this process then creates objects from the registry file that both share. The child
// finds that file through the inherited environment, so a PrivateRegistry has to exist before the
// tool is run. ComponentCanUnloadNow asks the loaded library whether it is still in use, and the
// tests compare its answer before and after references and locks are dropped. A tool that does not
// exit normally counts as status -1, which no test expects.
int RunRegTool(const std::string& args) {
  std::string cmd = std::string("'") + RYN_REGTOOL_FILE + "' " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Quoted here because RunRegTool quotes only the tool's own path and pastes its argument text into
// the shell command unchanged.
const std::string kComponent = std::string("'") + RYN_COMPONENT_FILE + "'";

// DllCanUnloadNow of the component this process loaded through the registry.
HRESULT ComponentCanUnloadNow() {
  // RTLD_NOLOAD succeeds only if the library is already in the process, so asking cannot load it;
  // a component that was not loaded gives E_UNEXPECTED.
  void* lib = ::dlopen(RYN_COMPONENT_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return E_UNEXPECTED;
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(lib, "DllCanUnloadNow"));
  HRESULT hr = fn ? fn() : E_UNEXPECTED;
  ::dlclose(lib);  // drops only the reference RTLD_NOLOAD took
  return hr;
}

TEST(Host, RegisterCreateByProgIdCallUnregister) {
  PrivateRegistry reg;
  ASSERT_EQ(RunRegTool(kComponent), 0);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Tarvolex.rynWebServerCom", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_rynWebServerCom);

  ryn::ComPtr<IrynWebServerCom> server;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IrynWebServerCom,
                             reinterpret_cast<void**>(&server)),
            S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_FALSE);

  // Through the vtable.
  ASSERT_EQ(server->put_Port(8123), S_OK);
  LONG port = 0;
  ASSERT_EQ(server->get_Port(&port), S_OK);
  EXPECT_EQ(port, 8123);

  // Through IDispatch, found by name in any letter case.
  ryn::ComPtr<IDispatch> disp;
  ASSERT_EQ(server->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  // The interface is dual: its vtable begins with the IDispatch methods, so both queries yield one
  // pointer.
  EXPECT_EQ(static_cast<void*>(disp.Get()), static_cast<void*>(server.Get()));
  LPOLESTR name = const_cast<LPOLESTR>(u"pORT");
  DISPID id = 0;
  ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 3);

  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;  // coerced to the declared long
  arg.bstrVal = SysAllocString(u"8080");
  // A property put passes its new value as a named argument with this id, hence the count of one
  // named argument in DISPPARAMS.
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS put = {&arg, &putId, 1, 1};
  ASSERT_EQ(disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  VariantClear(&arg);

  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 8080);
  // Reading back through the vtable shows that Invoke changed the same state that put_Port set
  // earlier.
  ASSERT_EQ(server->get_Port(&port), S_OK);
  EXPECT_EQ(port, 8080);

  // Both pointers hold the object, so both must be released before the component can report S_OK.
  disp = nullptr;
  server = nullptr;
  EXPECT_EQ(ComponentCanUnloadNow(), S_OK);

  ASSERT_EQ(RunRegTool("-u " + kComponent), 0);
  // The two lookups fail differently: an unknown ProgID gives CO_E_CLASSSTRING, while a known
  // CLSID without a registration gives REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CLSIDFromProgID(u"Tarvolex.rynWebServerCom", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CoCreateInstance(CLSID_rynWebServerCom, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&server)),
            REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(PrivateRegistry::HasKey("CLSID"));
}

TEST(Host, AnyLiveObjectHoldsTheComponent) {
  PrivateRegistry reg;
  ASSERT_EQ(RunRegTool(kComponent), 0);
  ryn::ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_WebHeader, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(ComponentCanUnloadNow(), S_OK);  // a factory alone does not

  ryn::ComPtr<IWebHeader> header;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWebHeader, reinterpret_cast<void**>(&header)), S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_FALSE);
  header = nullptr;
  EXPECT_EQ(ComponentCanUnloadNow(), S_OK);

  // A server lock holds the component without any object alive, and each TRUE needs a matching
  // FALSE.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_OK);
  factory = nullptr;
  ASSERT_EQ(RunRegTool("-u " + kComponent), 0);
}

TEST(Host, RegToolFailures) {
  PrivateRegistry reg;
  // The exit status tells the failures apart: 1 for a missing or unknown argument, 3 for a file
  // that cannot be loaded, 4 for a library that loads but lacks the entry points.
  EXPECT_EQ(RunRegTool(""), 1);
  EXPECT_EQ(RunRegTool("-x " + kComponent), 1);
  EXPECT_EQ(RunRegTool("/nonexistent/component.so"), 3);
  // A library without the entry points.
  Dl_info info{};
  // Asks the loader which file holds CoCreateInstance, which yields the path of a library known to
  // load.
  ASSERT_TRUE(::dladdr(reinterpret_cast<void*>(&CoCreateInstance), &info));
  EXPECT_EQ(RunRegTool(std::string("'") + info.dli_fname + "'"), 4);
}

}  // namespace
