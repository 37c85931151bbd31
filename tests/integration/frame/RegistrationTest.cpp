// What DllRegisterServer writes and DllUnregisterServer removes, and the
// class table behind DllGetClassObject.

#include <gtest/gtest.h>

#include <string>

#include "PrivateRegistry.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

// Calls the component's entry points directly, linked into the test, and compares their effects
// with a table of expected classes. The registration tests write to a private registry and read
// the keys back, once for completeness and once for repeated registration and removal. The class
// table test needs no registry, since it takes each factory straight from DllGetClassObject and
// creates objects alone and inside an outer object. The same rows serve all three tests, so a new
// class needs a row here to be covered.
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

std::string Text(REFGUID g) {
  // A braced GUID has 38 characters, and the terminating zero makes 39.
  char buf[39];
  ryn::GuidToString(g, buf);
  return buf;
}

// What is expected of one class. The ids are held by pointer, so they must refer to constants that
// live as long as the table.
struct ClassRow {
  const CLSID* clsid;
  const IID* iid;
  const char* progId;
  const char* displayName;
  const char* threading;
};

// The class table in its order.
const ClassRow kRows[] = {
    {&CLSID_rynWebServerCom, &IID_IrynWebServerCom, "Tarvolex.rynWebServerCom.1", "rynWebServerCom Class", "Apartment"},
    {&CLSID_WebHeader, &IID_IWebHeader, "Tarvolex.WebHeader.1", "WebHeader Class", "both"},
    {&CLSID_WebHeaders, &IID_IWebHeaders, "Tarvolex.WebHeaders.1", "WebHeaders Class", "both"},
    {&CLSID_WebRequest, &IID_IWebRequest, "Tarvolex.WebRequest.1", "WebRequest Class", "both"},
    {&CLSID_WebResponse, &IID_IWebResponse, "Tarvolex.WebResponse.1", "WebResponse Class", "both"},
    {&CLSID_WebUser, &IID_IWebUser, "Tarvolex.WebUser.1", "WebUser Class", "both"},
    {&CLSID_WebUsers, &IID_IWebUsers, "Tarvolex.WebUsers.1", "WebUsers Class", "both"},
    {&CLSID_WebRequestUploads, &IID_IWebRequestUploads, "Tarvolex.WebRequestUploads.1", "WebRequestUploads Class",
     "both"},
    {&CLSID_WebRequestUploadPart, &IID_IWebRequestUploadPart, "Tarvolex.WebRequestUploadPart.1",
     "WebRequestUploadPart Class", "both"},
    {&CLSID_WebSession, &IID_IWebSession, "Tarvolex.WebSession.1", "WebSession Class", "both"},
    {&CLSID_WebSessions, &IID_IWebSessions, "Tarvolex.WebSessions.1", "WebSessions Class", "both"},
    {&CLSID_ISAPIExtension, &IID_IISAPIExtension, "Tarvolex.ISAPIExtension.2", "ISAPIExtension Class", "both"},
    {&CLSID_ISAPIExtensions, &IID_IISAPIExtensions, "Tarvolex.ISAPIExtensions.2", "ISAPIExtensions Class", "both"},
};

TEST(Registration, WritesEveryClassAsTheScriptsDo) {
  PrivateRegistry reg;
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // The path is taken from what the first class registered, and the loop then requires the same
  // path of every row.
  const std::string path = PrivateRegistry::Value("CLSID\\" + Text(CLSID_rynWebServerCom) + "\\InprocServer32");
  // An absent value reads as "<missing>" and fails here on its first character; an absolute path
  // lets a host load the library from any working directory.
  ASSERT_EQ(path.front(), '/');
  EXPECT_NE(path.find("rynwebserver.so"), std::string::npos);

  for (const ClassRow& row : kRows) {
    SCOPED_TRACE(row.progId);
    const std::string clsid = Text(*row.clsid);
    const std::string progId = row.progId;
    // Cuts the version after the last dot: "Tarvolex.WebHeader.1" becomes "Tarvolex.WebHeader".
    const std::string vi = progId.substr(0, progId.rfind('.'));
    const std::string key = "CLSID\\" + clsid;
    // Comparing HasKey with this flag checks both ways: the server class must have the CurVer,
    // Programmable and TypeLib keys, and the other twelve must not.
    const bool server = *row.clsid == CLSID_rynWebServerCom;
    EXPECT_EQ(PrivateRegistry::Value(progId), row.displayName);
    EXPECT_EQ(PrivateRegistry::Value(progId + "\\CLSID"), clsid);
    EXPECT_EQ(PrivateRegistry::Value(vi), row.displayName);
    EXPECT_EQ(PrivateRegistry::Value(vi + "\\CLSID"), clsid);
    EXPECT_EQ(PrivateRegistry::HasKey(vi + "\\CurVer"), server);
    EXPECT_EQ(PrivateRegistry::Value(key), row.displayName);
    EXPECT_EQ(PrivateRegistry::Value(key + "\\ProgID"), progId);
    EXPECT_EQ(PrivateRegistry::Value(key + "\\VersionIndependentProgID"), vi);
    EXPECT_EQ(PrivateRegistry::Value(key + "\\InprocServer32"), path);
    EXPECT_EQ(PrivateRegistry::Value(key + "\\InprocServer32", "ThreadingModel"), row.threading);
    EXPECT_EQ(PrivateRegistry::HasKey(key + "\\Programmable"), server);
    EXPECT_EQ(PrivateRegistry::HasKey(key + "\\TypeLib"), server);
  }
  EXPECT_EQ(PrivateRegistry::Value("Tarvolex.rynWebServerCom\\CurVer"), "Tarvolex.rynWebServerCom.1");
  EXPECT_EQ(PrivateRegistry::Value("CLSID\\" + Text(CLSID_rynWebServerCom) + "\\TypeLib"),
            Text(LIBID_RYNWEBSERVERCOMLib));

  // Below the library id come the version, then the language id 0 for neutral, then the platform
  // with the path of the file.
  const std::string lib = "TypeLib\\" + Text(LIBID_RYNWEBSERVERCOMLib) + "\\1.0";
  EXPECT_EQ(PrivateRegistry::Value(lib), "Tarvolex! COM WebServer COM Object");
  EXPECT_EQ(PrivateRegistry::Value(lib + "\\0\\linux64"), path);
  EXPECT_EQ(PrivateRegistry::Value("Interface\\" + Text(IID_IWebHeader)), "IWebHeader");
  EXPECT_EQ(PrivateRegistry::Value("Interface\\" + Text(IID_IWebHeader) + "\\TypeLib"),
            Text(LIBID_RYNWEBSERVERCOMLib));
}

TEST(Registration, TwiceLeavesOneSetAndUnregisterKeepsClsidKey) {
  PrivateRegistry reg;
  // A key of another component under CLSID, and a stale key in ours.
  {
    // Created before the first registration, so that the snapshot taken below already contains it
    // and the later comparison stays exact.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // The raw file text is kept, so the second registration must reproduce not just the same keys
  // but the same bytes.
  const std::string once = reg.Contents();
  const std::string stale = "CLSID\\" + Text(CLSID_WebHeader) + "\\Stale";
  {
    HKEY k;
    // Planted inside a key that the component owns; a registration that only added or overwrote
    // values would leave it behind.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, stale.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_FALSE(PrivateRegistry::HasKey(stale));  // the class id's key is written afresh
  EXPECT_EQ(reg.Contents(), once);

  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(PrivateRegistry::HasKey("CLSID"));
  EXPECT_TRUE(PrivateRegistry::HasKey("CLSID\\{00000000-1111-2222-3333-444444444444}"));
  for (const ClassRow& row : kRows) {
    SCOPED_TRACE(row.progId);
    const std::string progId = row.progId;
    EXPECT_FALSE(PrivateRegistry::HasKey(progId));
    // The version-independent name has a key of its own, which has to go as well.
    EXPECT_FALSE(PrivateRegistry::HasKey(progId.substr(0, progId.rfind('.'))));
    EXPECT_FALSE(PrivateRegistry::HasKey("CLSID\\" + Text(*row.clsid)));
  }
  EXPECT_FALSE(PrivateRegistry::HasKey("TypeLib\\" + Text(LIBID_RYNWEBSERVERCOMLib)));

  // Unregistering what is not registered is no failure; "CLSID" stays even
  // when nothing else is left in it.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}"), ERROR_SUCCESS);
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(PrivateRegistry::HasKey("CLSID"));
}

TEST(ClassTable, EveryClassCreatableAloneAndAggregated) {
  // Starts non-null to prove that a refused class id clears the out pointer. An interface id
  // serves as the unknown class id.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(IID_IWebHeader, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);

  for (const ClassRow& row : kRows) {
    SCOPED_TRACE(row.progId);
    ryn::ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(*row.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);

    ryn::ComPtr<IDispatch> obj;
    // Storing the row's interface in an IDispatch pointer works because each of these interfaces
    // derives from IDispatch.
    ASSERT_EQ(factory->CreateInstance(nullptr, *row.iid, reinterpret_cast<void**>(&obj)), S_OK);
    ryn::ComPtr<IDispatch> disp;
    ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    EXPECT_EQ(disp.Get(), obj.Get());  // IDispatch is the dual interface pointer
    ryn::ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(obj->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(*row.iid), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    // Picks an interface that is certainly not the row's own: IWebUser for the IWebUsers row,
    // IWebUsers for the rest.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IWebUsers == *row.iid ? IID_IWebUser : IID_IWebUsers), S_FALSE);

    // Aggregated: only IID_IUnknown may be asked for.
    ryn::ComPtr<IUnknown> outer;
    // A second object of the same class plays the outer object; the test needs only its IUnknown.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
    ryn::ComPtr<IUnknown> inner;
    // Asking for another interface while aggregating must fail, because the outer object needs the
    // inner object's own IUnknown to control its lifetime.
    EXPECT_EQ(factory->CreateInstance(outer.Get(), *row.iid, reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(outer.Get(), IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // Declared after outer and inner, so it is released before them. Its Release goes to the outer
    // object, which must still be alive then.
    ryn::ComPtr<IDispatch> innerItf;
    ASSERT_EQ(inner->QueryInterface(*row.iid, reinterpret_cast<void**>(&innerItf)), S_OK);
    ryn::ComPtr<IUnknown> identity;
    ASSERT_EQ(innerItf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity.Get(), outer.Get());  // its interfaces speak for the outer object
  }
}

}  // namespace
