/*
 * Runs the class factories that DllGetClassObject hands out, once for each row of a table, through
 * plain creation and through creation under an outer object. The outer object is a counter on the
 * stack, so a test can read off it which references of the inner object land there. A further test
 * makes an upload collection through its factory and finds it empty.
 */
#include <gtest/gtest.h>

#include "ObjectsTestUtil.h"
#include "rynwebserver_i.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

// An outer object that only counts its references.
struct Outer : IUnknown {
  // Starts at 1 for the test's own reference. Release deletes nothing, as the object lives on the
  // stack.
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

struct ClassCase {
  const char* name;
  const CLSID* clsid;
  const IID* iid;
};

const ClassCase kClasses[] = {
    {"WebHeader", &CLSID_WebHeader, &IID_IWebHeader},
    {"WebHeaders", &CLSID_WebHeaders, &IID_IWebHeaders},
    {"WebRequest", &CLSID_WebRequest, &IID_IWebRequest},
    {"WebResponse", &CLSID_WebResponse, &IID_IWebResponse},
    {"WebRequestUploads", &CLSID_WebRequestUploads, &IID_IWebRequestUploads},
    {"WebRequestUploadPart", &CLSID_WebRequestUploadPart, &IID_IWebRequestUploadPart},
    {"WebSession", &CLSID_WebSession, &IID_IWebSession},
    {"WebSessions", &CLSID_WebSessions, &IID_IWebSessions},
};

TEST(ClassTable, EachClassIsCreatableAndAggregatable) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.name);
    ryn::ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(*c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);

    ryn::ComPtr<IUnknown> dual;
    ASSERT_EQ(factory->CreateInstance(nullptr, *c.iid, reinterpret_cast<void**>(&dual)), S_OK);
    ryn::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(dual->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    // The same pointer is wanted, not just a working one: the dual interface itself has to be the
    // object's IDispatch.
    EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(dual.Get()));
    ryn::ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(dual->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(*c.iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    Outer outer;
    void* inner = nullptr;
    // An outer object may ask for IUnknown alone at creation, since it needs the inner object's
    // own, non-delegating one to control its lifetime.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IDispatch, &inner), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &inner), S_OK);
    void* itf = nullptr;
    // The query goes to the inner object's own IUnknown, but the interface it returns counts on
    // the outer object, so refs goes from 1 to 2.
    ASSERT_EQ(static_cast<IUnknown*>(inner)->QueryInterface(*c.iid, &itf), S_OK);
    EXPECT_EQ(outer.refs, 2) << "the inner object's interfaces count on the outer one";
    // This release lands on the outer object and takes refs back to 1. The next one drops the
    // inner object's own reference and leaves refs alone.
    static_cast<IUnknown*>(itf)->Release();
    static_cast<IUnknown*>(inner)->Release();
    EXPECT_EQ(outer.refs, 1);
  }
}

TEST(ClassTable, HostMadeUploadsHoldNoParts) {
  ryn::ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_WebRequestUploads, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  ryn::ComPtr<IWebRequestUploads> uploads;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWebRequestUploads, reinterpret_cast<void**>(&uploads)), S_OK);
  // Starts at -1, so the 0 expected below must have been written by the call.
  short count = -1;
  EXPECT_EQ(uploads->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  ryn::ComPtr<IWebRequestUploadPart> part;
  EXPECT_EQ(uploads->get_Item(0, &part), E_INVALIDARG);
}

}  // namespace
