// The component's own generated header: its helpers work with the dispatch
// runtime, and the tables carry what hosts and the event code rely on.
#include <gtest/gtest.h>

#include "rynwebserver_i.h"

namespace {

// A class whose behaviour comes later: every member answers E_NOTIMPL.
class CPending : public ryn::DispatchImpl<CPending, IWebHeaderNotImpl> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(ComponentTypelib, NotImplClassesDispatch) {
  CPending p;
  IDispatch* d = &p;
  LPOLESTR name = const_cast<LPOLESTR>(u"tostring");
  DISPID id = 99;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(d->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), E_NOTIMPL);
  UINT n = 5;
  EXPECT_EQ(d->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 0u);
}

TEST(ComponentTypelib, EventTableDescribesHowEventsArePassed) {
  const ryn::DispatchTable& t = ryn::InterfaceTraits<_IrynWebServerComEvents>::table;
  EXPECT_EQ(*t.iid, DIID__IrynWebServerComEvents);
  struct Case {
    DISPID id;
    std::vector<VARTYPE> vts;
  } cases[] = {
      {_IrynWebServerComEvents::DISPID_UserConnected, {VT_DISPATCH, VT_BYREF | VT_I4}},
      {_IrynWebServerComEvents::DISPID_RequestHeaders, {VT_DISPATCH}},
      {_IrynWebServerComEvents::DISPID_RunScript, {VT_DISPATCH, VT_BSTR, VT_BYREF | VT_BSTR}},
      {_IrynWebServerComEvents::DISPID_UserAuthenticate, {VT_DISPATCH, VT_I4, VT_BYREF | VT_I4}},
      {_IrynWebServerComEvents::DISPID_SessionExpire, {VT_DISPATCH}},
  };
  for (const Case& c : cases) {
    const ryn::DispMember* m = ryn::TableFindMember(t, c.id, DISPATCH_METHOD);
    ASSERT_NE(m, nullptr) << c.id;
    std::vector<VARTYPE> vts;
    for (UINT i = 0; i < m->cParams; ++i) vts.push_back(m->params[i].vt);
    EXPECT_EQ(vts, c.vts) << c.id;
  }
  EXPECT_EQ(t.cMembers, 12u);
}

TEST(ComponentTypelib, LibraryAndDefaultInterfaces) {
  EXPECT_EQ(TYPELIB_RYNWEBSERVERCOMLib.majorVersion, 1);
  EXPECT_EQ(TYPELIB_RYNWEBSERVERCOMLib.minorVersion, 0);
  EXPECT_EQ(TYPELIB_RYNWEBSERVERCOMLib.lcid, 0x409u);
  EXPECT_EQ(std::u16string(TYPELIB_RYNWEBSERVERCOMLib.helpString), u"Tarvolex! COM WebServer COM Object");
  EXPECT_EQ(*COCLASS_rynWebServerCom.defaultInterface, IID_IrynWebServerCom);
  EXPECT_EQ(*COCLASS_rynWebServerCom.defaultSource, DIID__IrynWebServerComEvents);
  EXPECT_EQ(COCLASS_WebHeader.defaultSource, nullptr);
  // Every identifier is distinct.
  const GUID* ids[] = {&LIBID_RYNWEBSERVERCOMLib, &IID_IrynWebServerCom, &IID_IrynWebNotify, &IID_IWebUsers,
                       &IID_IWebUser, &IID_IWebHeader, &IID_IWebHeaders, &IID_IWebRequest, &IID_IWebRequestUploads,
                       &IID_IWebRequestUploadPart, &IID_IWebResponse, &IID_IWebSession, &IID_IWebSessions,
                       &IID_IISAPIExtension, &IID_IISAPIExtensions, &DIID__IrynWebServerComEvents,
                       &CLSID_rynWebServerCom, &CLSID_WebHeader, &CLSID_WebHeaders, &CLSID_WebRequest,
                       &CLSID_WebResponse, &CLSID_WebUser, &CLSID_WebUsers, &CLSID_WebRequestUploads,
                       &CLSID_WebRequestUploadPart, &CLSID_WebSession, &CLSID_WebSessions, &CLSID_ISAPIExtension,
                       &CLSID_ISAPIExtensions};
  for (size_t i = 0; i < std::size(ids); ++i)
    for (size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(*ids[i], *ids[j]) << i << " " << j;
}

}  // namespace
