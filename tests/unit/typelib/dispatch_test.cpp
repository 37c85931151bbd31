// IDispatch over generated tables: names, member choice, argument order and
// coercion, optional and default arguments, out arguments, results and
// exceptions, over the small library in tests/fixtures/dispatch_test.idl.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dispatch_test_i.h"
#include "tests/support/Variants.h"

namespace {

std::u16string Str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Minimal reference counting for the test objects.
template <class Derived, class Itf>
class TestObject : public ryn::DispatchImpl<Derived, Itf> {
 public:
  using Base = ryn::DispatchImpl<Derived, Itf>;
  using Interface = typename Base::DispInterface;
  virtual ~TestObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ryn::InterfaceTraits<Interface>::iid) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  ULONG refs = 1;
};

class CTestItem : public TestObject<CTestItem, ITestItem> {
 public:
  explicit CTestItem(const char16_t* v) : value(SysAllocString(v)) {}
  ~CTestItem() override { SysFreeString(value); }
  HRESULT STDMETHODCALLTYPE get_Value(BSTR* p) override {
    *p = SysAllocString(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Value(BSTR v) override { return SysReAllocString(&value, v) ? S_OK : E_OUTOFMEMORY; }
  BSTR value;
};

// Every member not overridden answers E_NOTIMPL, through ITestObjNotImpl.
class CTestObj : public TestObject<CTestObj, ITestObjNotImpl> {
 public:
  ~CTestObj() override {
    if (item) item->Release();
    VariantClear(&tag);
  }
  HRESULT STDMETHODCALLTYPE get_Count(LONG* p) override {
    *p = count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Count(LONG v) override {
    count = v;
    ++puts;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(ITestItem** p) override {
    *p = item;
    if (item) item->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE putref_Item(ITestItem* v) override {
    if (v) v->AddRef();
    if (item) item->Release();
    item = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Combine(LONG first, SHORT second, BSTR third, BSTR* p) override {
    std::u16string s;
    for (char c : std::to_string(first) + "|" + std::to_string(second) + "|") s += static_cast<char16_t>(c);
    s += Str(third);
    *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Echo(BSTR, VARIANT extra, VARIANT* p) override { return VariantCopy(p, &extra); }
  HRESULT STDMETHODCALLTYPE Twice(LONG* number, BSTR* text) override {
    *number *= 2;
    std::u16string s = Str(*text) + Str(*text);
    SysFreeString(*text);
    *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Fail(LONG code) override {
    if (code == 0) return E_INVALIDARG;  // no error information of its own
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetSource(const_cast<LPOLESTR>(u"Test.Source"));
    create->SetDescription(const_cast<LPOLESTR>(u"It failed."));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return MakeControlError(static_cast<uint32_t>(code));
  }
  HRESULT STDMETHODCALLTYPE get_Default(SHORT index, LONG* p) override {
    *p = index * 10;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** p) override {
    *p = new CTestItem(u"enum");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scaled(LONG number, LONG factor, LONG* p) override {
    *p = number * factor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Shade(Colors c, Colors* p) override {
    *p = c == Red ? Blue : c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT v) override { return VariantCopy(&tag, &v); }
  HRESULT STDMETHODCALLTYPE get_Child(ITestObj** p) override {
    AddRef();
    *p = this;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Greet(BSTR whom, BSTR* p) override {
    std::u16string s = u"hello " + Str(whom);
    *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }

  LONG count = 0;
  int puts = 0;
  ITestItem* item = nullptr;
  VARIANT tag{};
};

// Holds a reference of its own, like every other argument a caller owns.
VARIANT Disp(IDispatch* d) {
  if (d) d->AddRef();
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_DISPATCH;
  x.pdispVal = d;
  return x;
}

// Arguments as a caller writes them (first to last); Call puts them into
// rgvarg in reverse order, as the convention wants.
struct Call {
  explicit Call(IDispatch* target) : d(target) {}
  ~Call() {
    for (VARIANT& v : owned) VariantClear(&v);
    VariantClear(&result);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
  }
  HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, std::vector<DISPID> named = {},
                 bool wantExcep = true) {
    for (VARIANT& v : owned) VariantClear(&v);
    owned = args;
    // rgvarg: the named arguments (which the caller lists last) in their
    // order, then the positional ones from last to first.
    const size_t positional = args.size() - named.size();
    rg.assign(args.begin() + static_cast<long>(positional), args.end());
    rg.insert(rg.end(), args.rbegin() + static_cast<long>(named.size()), args.rend());
    this->named = named;
    DISPPARAMS dp = {rg.data(), this->named.data(), static_cast<UINT>(rg.size()), static_cast<UINT>(named.size())};
    VariantClear(&result);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    ex = EXCEPINFO{};
    argErr = 12345;
    return d->Invoke(id, IID_NULL, 0, flags, &dp, &result, wantExcep ? &ex : nullptr, &argErr);
  }
  IDispatch* d;
  std::vector<VARIANT> owned, rg;
  std::vector<DISPID> named;
  VARIANT result{};
  EXCEPINFO ex{};
  UINT argErr = 0;
};

constexpr WORD kGet = DISPATCH_PROPERTYGET;
constexpr WORD kPut = DISPATCH_PROPERTYPUT;
constexpr WORD kCall = DISPATCH_METHOD | DISPATCH_PROPERTYGET;  // what script hosts send

class DispatchTest : public ::testing::Test {
 protected:
  ~DispatchTest() override { obj->Release(); }
  CTestObj* obj = new CTestObj;
  IDispatch* disp = obj;
};

TEST_F(DispatchTest, GetIDsOfNamesIgnoresCaseAndMapsNamedArguments) {
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  } cases[] = {
      {{u"count"}, S_OK, {1}},
      {{u"COUNT"}, S_OK, {1}},
      {{u"_newenum"}, S_OK, {DISPID_NEWENUM}},
      {{u"default"}, S_OK, {DISPID_VALUE}},
      {{u"combine", u"THIRD", u"first"}, S_OK, {3, 2, 0}},
      {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Nothing", u"First"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Combine", u"Bogus", u"Second"}, DISP_E_UNKNOWNNAME, {3, DISPID_UNKNOWN, 1}},
      {{u"Count\u00C9"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    std::vector<LPOLESTR> names;
    for (const char16_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()), c.hr)
        << static_cast<int>(names.size());
    EXPECT_EQ(ids, c.ids);
  }
  LPOLESTR name = const_cast<LPOLESTR>(u"Count");
  DISPID id;
  EXPECT_EQ(disp->GetIDsOfNames(IID_IDispatch, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST(DispatchNames, Latin1LettersFoldLikeTheirCapitals) {
  static const ryn::DispMember members[] = {
      {u"\u00E9t\u00E9", 5, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr, 0, nullptr},
      {u"x\u00F7", 6, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr, 0, nullptr},
  };
  static const ryn::DispatchTable table = {u"T", &IID_NULL, members, 2};
  EXPECT_EQ(ryn::TableFindName(table, u"\u00C9T\u00C9"), &members[0]);
  EXPECT_EQ(ryn::TableFindName(table, u"X\u00F7"), &members[1]);
  EXPECT_EQ(ryn::TableFindName(table, u"X\u00D7"), nullptr);  // U+00D7 is no capital of U+00F7
  EXPECT_EQ(ryn::TableFindName(table, u"\u212Ax"), nullptr);
}

TEST_F(DispatchTest, PropertyGetAndPut) {
  Call c(disp);
  // With the named DISPID_PROPERTYPUT, and without it (the value is then rgvarg[0]).
  EXPECT_EQ(c.Invoke(1, kPut, {I4(7)}, {DISPID_PROPERTYPUT}), S_OK);
  EXPECT_EQ(obj->count, 7);
  EXPECT_EQ(c.Invoke(1, kPut, {I4(8)}), S_OK);
  EXPECT_EQ(obj->count, 8);
  EXPECT_EQ(c.Invoke(1, kCall, {}), S_OK);
  EXPECT_EQ(c.result.vt, VT_I4);
  EXPECT_EQ(c.result.lVal, 8);
  // A put with no value, or with a get's flags, is refused.
  EXPECT_EQ(c.Invoke(1, kPut, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(c.Invoke(1, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(c.Invoke(99, kCall, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(obj->puts, 2);
}

TEST_F(DispatchTest, PutrefTakesAnObjectAndPutFallsBackToIt) {
  CTestItem* item = new CTestItem(u"v");
  Call c(disp);
  EXPECT_EQ(c.Invoke(2, DISPATCH_PROPERTYPUTREF, {Disp(item)}, {DISPID_PROPERTYPUT}), S_OK);
  EXPECT_EQ(obj->item, static_cast<ITestItem*>(item));
  EXPECT_EQ(c.Invoke(2, kCall, {}), S_OK);
  ASSERT_EQ(c.result.vt, VT_DISPATCH);
  EXPECT_EQ(c.result.pdispVal, static_cast<IDispatch*>(item));
  VariantClear(&c.result);
  // Without a result place the returned reference is released at once.
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  const ULONG refs = item->refs;
  EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, kGet, &none, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(item->refs, refs);
  // Item has no plain put: a PROPERTYPUT assignment reaches putref.
  EXPECT_EQ(c.Invoke(2, kPut, {Disp(nullptr)}, {DISPID_PROPERTYPUT}), S_OK);
  EXPECT_EQ(obj->item, nullptr);
  // Something that is not an object is no ITestItem.
  EXPECT_EQ(c.Invoke(2, DISPATCH_PROPERTYPUTREF, {I4(1)}, {DISPID_PROPERTYPUT}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(c.argErr, 0u);
  // An object that lacks the interface is refused the same way.
  EXPECT_EQ(c.Invoke(2, DISPATCH_PROPERTYPUTREF, {Disp(obj)}, {DISPID_PROPERTYPUT}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(obj->refs, 2u);  // the test's and the argument's: nothing leaked by the failed query
  item->Release();
}

TEST_F(DispatchTest, ArgumentsArriveInReverseOrderAndAreCoerced) {
  struct Case {
    const char* what;
    std::vector<VARIANT> args;
    std::vector<DISPID> named;
    HRESULT hr;
    std::u16string result;
    UINT argErr;
  };
  std::vector<Case> cases;
  cases.push_back({"exact types", {I4(1), I4(2), Text(u"x")}, {}, S_OK, u"1|2|x", 12345});
  cases.push_back({"text to long, 1.5 to short", {Text(u"5"), R8(1.5), Text(u"y")}, {}, S_OK, u"5|2|y", 12345});
  cases.push_back({"number to text", {I4(1), I4(2), I4(42)}, {}, S_OK, u"1|2|42", 12345});
  cases.push_back({"named third", {I4(3), I4(4), Text(u"z")}, {2}, S_OK, u"3|4|z", 12345});
  cases.push_back({"named out of order", {I4(3), Text(u"w"), I4(9)}, {2, 1}, S_OK, u"3|9|w", 12345});
  // rgvarg index of the bad argument: the first argument is the last in rgvarg.
  cases.push_back({"not a number", {Text(u"abc"), I4(2), Text(u"x")}, {}, DISP_E_TYPEMISMATCH, u"", 2});
  cases.push_back({"short overflow", {I4(1), I4(70000), Text(u"x")}, {}, DISP_E_TYPEMISMATCH, u"", 1});
  cases.push_back({"too many", {I4(1), I4(2), Text(u"x"), I4(4)}, {}, DISP_E_BADPARAMCOUNT, u"", 12345});
  cases.push_back({"missing required", {I4(1), I4(2)}, {}, DISP_E_PARAMNOTOPTIONAL, u"", 12345});
  cases.push_back({"unknown named", {I4(1), I4(2), I4(3)}, {7}, DISP_E_PARAMNOTFOUND, u"", 0});
  cases.push_back({"named twice", {I4(1), I4(2), I4(3)}, {0}, DISP_E_PARAMNOTFOUND, u"", 0});
  for (Case& k : cases) {
    Call c(disp);
    EXPECT_EQ(c.Invoke(3, kCall, k.args, k.named), k.hr) << k.what;
    if (k.hr == S_OK) {
      ASSERT_EQ(c.result.vt, VT_BSTR) << k.what;
      EXPECT_EQ(Str(c.result.bstrVal), k.result) << k.what;
    }
    EXPECT_EQ(c.argErr, k.argErr) << k.what;
  }
}

TEST_F(DispatchTest, ObjectArgumentsConvertThroughTheirDefaultValue) {
  CTestItem* item = new CTestItem(u"12");
  {
    Call c(disp);
    EXPECT_EQ(c.Invoke(1, kPut, {Disp(item)}, {DISPID_PROPERTYPUT}), S_OK);
    EXPECT_EQ(obj->count, 12);
  }
  EXPECT_EQ(item->refs, 1u);
  item->Release();
}

TEST_F(DispatchTest, VariantByReferenceIsPassedAsTheVariantItRefersTo) {
  VARIANT inner = Text(u"ref");
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_BYREF | VT_VARIANT;
  byref.pvarVal = &inner;
  Call c(disp);
  // To a typed parameter, converted from the referenced value.
  EXPECT_EQ(c.Invoke(3, kCall, {I4(1), I4(2), byref}), S_OK);
  EXPECT_EQ(Str(c.result.bstrVal), u"1|2|ref");
  // To a VARIANT parameter, as the referenced VARIANT itself.
  EXPECT_EQ(c.Invoke(9, kPut, {byref}, {DISPID_PROPERTYPUT}), S_OK);
  EXPECT_EQ(obj->tag.vt, VT_BSTR);
  EXPECT_EQ(Str(obj->tag.bstrVal), u"ref");
  VariantClear(&inner);
}

TEST_F(DispatchTest, OutArgumentsAreWrittenBack) {
  LONG n = 21;
  BSTR s = SysAllocString(u"ab");
  VARIANT pn, ps;
  VariantInit(&pn);
  VariantInit(&ps);
  pn.vt = VT_BYREF | VT_I4;
  pn.plVal = &n;
  ps.vt = VT_BYREF | VT_BSTR;
  ps.pbstrVal = &s;
  Call c(disp);
  EXPECT_EQ(c.Invoke(5, DISPATCH_METHOD, {pn, ps}), S_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(Str(s), u"abab");
  // Variables of a script host: VARIANTs by reference, of other types.
  VARIANT vn = Text(u"4"), vs = I4(7);
  VARIANT rn, rs;
  VariantInit(&rn);
  VariantInit(&rs);
  rn.vt = rs.vt = VT_BYREF | VT_VARIANT;
  rn.pvarVal = &vn;
  rs.pvarVal = &vs;
  EXPECT_EQ(c.Invoke(5, DISPATCH_METHOD, {rn, rs}), S_OK);
  EXPECT_EQ(vn.vt, VT_I4);
  EXPECT_EQ(vn.lVal, 8);
  EXPECT_EQ(vs.vt, VT_BSTR);
  EXPECT_EQ(Str(vs.bstrVal), u"77");
  // A value where a reference is needed.
  EXPECT_EQ(c.Invoke(5, DISPATCH_METHOD, {I4(1), ps}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(c.argErr, 1u);
  SysFreeString(s);
  VariantClear(&vn);
  VariantClear(&vs);
}

TEST_F(DispatchTest, MissingOptionalAndDefaultArguments) {
  Call c(disp);
  EXPECT_EQ(c.Invoke(4, kCall, {Text(u"n")}), S_OK);
  EXPECT_EQ(c.result.vt, VT_ERROR);
  EXPECT_EQ(c.result.scode, DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(c.Invoke(4, kCall, {Text(u"n"), I4(5)}), S_OK);
  EXPECT_EQ(c.result.vt, VT_I4);
  // A "missing" placeholder in the middle counts as missing.
  VARIANT missing;
  VariantInit(&missing);
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  EXPECT_EQ(c.Invoke(7, kCall, {I4(4), missing}), S_OK);
  EXPECT_EQ(c.result.lVal, 12);
  EXPECT_EQ(c.Invoke(7, kCall, {I4(4)}), S_OK);
  EXPECT_EQ(c.result.lVal, 12);
  EXPECT_EQ(c.Invoke(7, kCall, {I4(4), I4(2)}), S_OK);
  EXPECT_EQ(c.result.lVal, 8);
  EXPECT_EQ(c.Invoke(11, kCall, {}), S_OK);
  EXPECT_EQ(Str(c.result.bstrVal), u"hello world");
  // The placeholder for a required parameter is refused.
  EXPECT_EQ(c.Invoke(7, kCall, {missing}), DISP_E_PARAMNOTOPTIONAL);
  EXPECT_EQ(c.argErr, 0u);
}

TEST_F(DispatchTest, DefaultMemberNewEnumAndEnumerations) {
  Call c(disp);
  EXPECT_EQ(c.Invoke(DISPID_VALUE, kCall, {I4(3)}), S_OK);
  EXPECT_EQ(c.result.lVal, 30);
  // Arguments to a property without parameters go to the default member of
  // the object it returns.
  EXPECT_EQ(c.Invoke(10, kCall, {I4(4)}), S_OK);
  EXPECT_EQ(c.result.vt, VT_I4);
  EXPECT_EQ(c.result.lVal, 40);
  EXPECT_EQ(obj->refs, 1u);
  EXPECT_EQ(c.Invoke(DISPID_NEWENUM, kCall, {}), S_OK);
  ASSERT_EQ(c.result.vt, VT_UNKNOWN);
  EXPECT_NE(c.result.punkVal, nullptr);
  EXPECT_EQ(c.Invoke(8, kCall, {I4(Red)}), S_OK);
  EXPECT_EQ(c.result.vt, VT_I4);
  EXPECT_EQ(c.result.lVal, Blue);
  EXPECT_EQ(c.Invoke(8, kCall, {Text(u"2")}), S_OK);
  EXPECT_EQ(c.result.lVal, Green);
}

TEST_F(DispatchTest, FailureFillsExcepInfoFromErrorInformation) {
  Call c(disp);
  EXPECT_EQ(c.Invoke(6, DISPATCH_METHOD, {I4(30004)}), DISP_E_EXCEPTION);
  EXPECT_EQ(c.ex.scode, MakeControlError(30004));
  EXPECT_EQ(Str(c.ex.bstrSource), u"Test.Source");
  EXPECT_EQ(Str(c.ex.bstrDescription), u"It failed.");
  // Without EXCEPINFO: the member's own HRESULT, error information left for the caller.
  EXPECT_EQ(c.Invoke(6, DISPATCH_METHOD, {I4(30004)}, {}, false), MakeControlError(30004));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  info->Release();
  // A failure without error information of its own does not report what
  // an earlier call left behind.
  EXPECT_EQ(c.Invoke(6, DISPATCH_METHOD, {I4(30004)}, {}, false), MakeControlError(30004));
  Call d(disp);
  EXPECT_EQ(d.Invoke(6, DISPATCH_METHOD, {I4(0)}), DISP_E_EXCEPTION);
  EXPECT_EQ(d.ex.scode, E_INVALIDARG);
  EXPECT_EQ(d.ex.bstrDescription, nullptr);
  // A member left to ITestObjNotImpl.
  EXPECT_EQ(d.Invoke(9, kCall, {}), DISP_E_EXCEPTION);
  EXPECT_EQ(d.ex.scode, E_NOTIMPL);
}

class CTestSink : public TestObject<CTestSink, _ITestEventsSink> {
 public:
  HRESULT STDMETHODCALLTYPE Ping(LONG n, BSTR* reply) override {
    last = n;
    SysFreeString(*reply);
    *reply = SysAllocString(u"pong");
    return S_OK;
  }
  LONG last = 0;
};

TEST(DispatchSink, EventsReachTypedHandlers) {
  CTestSink* sink = new CTestSink;
  IDispatch* d = sink;
  BSTR reply = SysAllocString(u"old");
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_BSTR;
  r.pbstrVal = &reply;
  Call c(d);
  EXPECT_EQ(c.Invoke(_ITestEvents::DISPID_Ping, DISPATCH_METHOD, {I4(5), r}), S_OK);
  EXPECT_EQ(sink->last, 5);
  EXPECT_EQ(Str(reply), u"pong");
  // A handler not overridden accepts the event; VT_I2 -1 reaches a VARIANT_BOOL.
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_I2;
  on.iVal = -1;
  EXPECT_EQ(c.Invoke(_ITestEvents::DISPID_Flag, DISPATCH_METHOD, {on}), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(u"ping");
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  // The firing side reads the parameter types from the table.
  const ryn::DispMember* m = ryn::TableFindMember(ryn::InterfaceTraits<_ITestEvents>::table, 1, DISPATCH_METHOD);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->cParams, 2u);
  EXPECT_EQ(m->params[0].vt, VT_I4);
  EXPECT_EQ(m->params[1].vt, VT_BYREF | VT_BSTR);
  SysFreeString(reply);
  sink->Release();
}

}  // namespace
