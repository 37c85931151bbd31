/*
 * Exercises VariantClear, VariantCopy, VariantCopyInd and VariantChangeType, checking the result,
 * the HRESULT and the ownership that follows. A stack-allocated IDispatch object supplies a
 * default value and exposes its reference and Invoke counts, so the tests can tell what a call
 * took and gave back. Variants that own something mostly sit in a wrapper that clears them at
 * scope exit, while plain VARIANTs serve where a test only borrows a pointer. Conversions run from
 * tables, with numbers, text output and date parsing in separate tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rynplat/com.h"
#include "tests/support/Variants.h"

namespace {

// An automation object whose default property (DISPID_VALUE) is a variant.
class DefaultValueObject : public IDispatch {
 public:
  // Keeps its own copy, so the caller may clear its variant right afterwards. value_ is
  // initialised first because VariantCopy clears its destination and needs a valid vt there. With
  // hasValue false, Invoke refuses every request.
  explicit DefaultValueObject(const VARIANT* value, bool hasValue = true) : has_(hasValue) {
    VariantInit(&value_);
    if (value) VariantCopy(&value_, value);
  }
  ~DefaultValueObject() { VariantClear(&value_); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Counts only and never deletes, because the objects live on the stack. The count starts at 1
  // for the test itself, so a return to 1 means that every reference taken was given back.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    // Counted before the checks, so a refused request is counted too.
    ++invokes;
    // The flag is tested as a bit, so a caller may combine DISPATCH_PROPERTYGET with
    // DISPATCH_METHOD.
    if (!has_ || id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0)
      return DISP_E_MEMBERNOTFOUND;
    return VariantCopy(result, &value_);
  }
  ULONG refs = 1;
  int invokes = 0;

 private:
  VARIANT value_;
  bool has_;
};

// Clears its variant at scope exit, also when a failed ASSERT leaves the test early. Assigning to
// v directly frees nothing, so v must own nothing at that moment.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  // Lets &var go straight to the API as a VARIANT*; it no longer yields the address of the Var
  // itself.
  VARIANT* operator&() { return &v; }
};

// Reads text out of a variant, while Text with a literal builds a variant that owns a BSTR. The
// length comes from SysStringLen, so embedded nulls survive.
std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

}  // namespace

TEST(Variant, ClearReleasesObjectsAndTextsButNotReferences) {
  DefaultValueObject obj(nullptr);
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &obj;
  // Gives v a reference of its own: the count goes from 1 to 2, and the clear brings it back to 1.
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 1u);
  EXPECT_EQ(v.vt, VT_EMPTY);

  // With VT_BYREF the variant merely points at held, so clearing must not call Release and the
  // count stays at 1.
  IDispatch* held = &obj;
  v.vt = VT_DISPATCH | VT_BYREF;
  v.ppdispVal = &held;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 1u);

  v = Text(u"text");  // freed by the clear; the sanitizer build catches a leak
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, CopyIsDeep) {
  Var src, dst;
  src.v = Text(u"abc");
  dst.v = Text(u"old");  // replaced and freed
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
  EXPECT_EQ(Text(dst.v), u"abc");
  // Copying onto itself must not clear the destination before the source is read, or the text
  // would be gone.
  EXPECT_EQ(VariantCopy(&dst, &dst), S_OK);
  EXPECT_EQ(Text(dst.v), u"abc");

  DefaultValueObject obj(nullptr);
  Var o, oc;
  o.v.vt = VT_DISPATCH;
  o.v.pdispVal = &obj;
  obj.AddRef();
  ASSERT_EQ(VariantCopy(&oc, &o), S_OK);
  // Objects are shared, not cloned: one reference each for the test, o and oc makes 3.
  EXPECT_EQ(obj.refs, 3u);
  VariantClear(&oc);
  VariantClear(&o);
  EXPECT_EQ(obj.refs, 1u);

  // Arrays of texts are copied element by element.
  Var a, ac;
  a.v.vt = VT_ARRAY | VT_BSTR;
  a.v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(a.v.parray, nullptr);
  // Only element 0 is filled. Element 1 stays null, and the copy has to keep it null instead of
  // turning it into an empty text.
  static_cast<BSTR*>(a.v.parray->pvData)[0] = SysAllocString(u"x");
  ASSERT_EQ(VariantCopy(&ac, &a), S_OK);
  ASSERT_NE(ac.v.parray, a.v.parray);
  BSTR copied = static_cast<BSTR*>(ac.v.parray->pvData)[0];
  EXPECT_NE(copied, static_cast<BSTR*>(a.v.parray->pvData)[0]);
  EXPECT_EQ(std::u16string(copied), u"x");
  EXPECT_EQ(static_cast<BSTR*>(ac.v.parray->pvData)[1], nullptr);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(ac.v.parray, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
}

TEST(Variant, CopyIndRemovesOneReferenceLevel) {
  // VT_VARIANT | VT_BYREF: the referenced variant's value, copied deeply.
  Var inner, dst;
  inner.v = Text(u"inner");
  VARIANT ref;
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner.v;
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_NE(dst.v.bstrVal, inner.v.bstrVal);
  EXPECT_EQ(Text(dst.v), u"inner");

  // A typed reference, converted in place (destination equals source).
  LONG value = 42;
  VARIANT self;
  self.vt = VT_I4 | VT_BYREF;
  self.plVal = &value;
  // The reference must be followed before vt and the value are overwritten, since both share one
  // variant. Afterwards self holds a plain 42 and needs no clearing.
  ASSERT_EQ(VariantCopyInd(&self, &self), S_OK);
  EXPECT_EQ(self.vt, VT_I4);
  EXPECT_EQ(self.lVal, 42);

  BSTR text = SysAllocString(u"by ref");
  VARIANT bref;
  bref.vt = VT_BSTR | VT_BYREF;
  bref.pbstrVal = &text;
  Var out;
  ASSERT_EQ(VariantCopyInd(&out, &bref), S_OK);
  EXPECT_NE(out.v.bstrVal, text);
  EXPECT_EQ(Text(out.v), u"by ref");
  // bref only borrowed the text, so the test frees it; out holds a separate copy.
  SysFreeString(text);

  // A reference to a variant that is itself a reference is refused.
  VARIANT twice;
  twice.vt = VT_VARIANT | VT_BYREF;
  twice.pvarVal = &self;
  self.vt = VT_I4 | VT_BYREF;
  self.plVal = &value;
  EXPECT_EQ(VariantCopyInd(&out, &twice), E_INVALIDARG);
}

TEST(VariantChangeType, Table) {
  struct Case {
    VARIANT src;
    VARTYPE to;
    HRESULT hr;
    double expect;  // numeric result read at the target's width
  };
  VARIANT empty;
  VariantInit(&empty);
  VARIANT boolTrue;
  boolTrue.vt = VT_BOOL;
  boolTrue.boolVal = VARIANT_TRUE;
  VARIANT cy;
  cy.vt = VT_CY;
  // Currency is an integer scaled by 10,000, so 25000 is 2.5, which rounds to 2 in the table.
  cy.cyVal.int64 = 25000;  // 2.5
  VARIANT ui1;
  ui1.vt = VT_UI1;
  ui1.bVal = 200;
  // Halves round to the even neighbour: 1.5 and 2.5 both give 2, 3.5 gives 4. The range is judged
  // after rounding, so -0.5 becomes 0 and fits VT_UI1, while 32767.5 becomes 32768 and overflows
  // VT_I2. Text that is no number is a type mismatch, whereas a number too large for the target is
  // an overflow. VARIANT_TRUE is -1, hence the -1 results.
  Case cases[] = {
      {Text(u"0"), VT_I2, S_OK, 0},
      {Text(u"  -123 "), VT_I2, S_OK, -123},
      {Text(u"+7"), VT_I4, S_OK, 7},
      {Text(u"abc"), VT_I2, DISP_E_TYPEMISMATCH, 0},
      {Text(u""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Text(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Text(u"70000"), VT_I2, DISP_E_OVERFLOW, 0},
      {Text(u"99999999999999999999"), VT_I4, DISP_E_OVERFLOW, 0},
      {Text(u"2.5"), VT_I4, S_OK, 2},
      {Text(u"1e3"), VT_I2, S_OK, 1000},
      {R8(1.5), VT_I2, S_OK, 2},
      {R8(2.5), VT_I2, S_OK, 2},
      {R8(-2.5), VT_I4, S_OK, -2},
      {R8(3.5), VT_I4, S_OK, 4},
      {R8(2.6), VT_I4, S_OK, 3},
      {R8(NAN), VT_I4, DISP_E_OVERFLOW, 0},
      {R8(-0.5), VT_UI1, S_OK, 0},
      {R8(32767.5), VT_I2, DISP_E_OVERFLOW, 0},
      {I4(70000), VT_I2, DISP_E_OVERFLOW, 0},
      {I4(-32768), VT_I2, S_OK, -32768},
      {I4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {I4(256), VT_UI1, DISP_E_OVERFLOW, 0},
      {I4(65535), VT_UI2, S_OK, 65535},
      {I4(5), VT_R8, S_OK, 5},
      {cy, VT_I4, S_OK, 2},
      {ui1, VT_I2, S_OK, 200},
      {boolTrue, VT_I4, S_OK, -1},
      {empty, VT_I2, S_OK, 0},
      {empty, VT_R8, S_OK, 0},
      {Text(u"True"), VT_BOOL, S_OK, -1},
      {Text(u" false "), VT_BOOL, S_OK, 0},
      {Text(u"5"), VT_BOOL, S_OK, -1},
      {Text(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {I4(2), VT_BOOL, S_OK, -1},
      {R8(0.0), VT_BOOL, S_OK, 0},
      {empty, VT_BOOL, S_OK, 0},
      {I4(3), VT_DATE, S_OK, 3},
      {R8(1e7), VT_DATE, DISP_E_OVERFLOW, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.src.vt << " -> " << c.to << " expect " << c.expect);
    Var out;
    EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      // Must hold before the switch, which picks the union member by c.to and would otherwise read
      // a member that was not set.
      ASSERT_EQ(out.v.vt, c.to);
      double got = 0;
      switch (c.to) {
        case VT_I2:
          got = out.v.iVal;
          break;
        case VT_I4:
          got = out.v.lVal;
          break;
        case VT_UI1:
          got = out.v.bVal;
          break;
        case VT_UI2:
          got = out.v.uiVal;
          break;
        case VT_UI4:
          got = out.v.ulVal;
          break;
        case VT_R8:
          got = out.v.dblVal;
          break;
        case VT_BOOL:
          got = out.v.boolVal;
          break;
        case VT_DATE:
          got = out.v.date;
          break;
      }
      EXPECT_EQ(got, c.expect);
    } else {
      EXPECT_EQ(out.v.vt, VT_EMPTY);  // a failed conversion leaves the destination alone
    }
    // Frees the BSTR of the text rows; for numbers it only resets vt.
    VariantClear(&c.src);
  }
}

TEST(VariantChangeType, ToText) {
  VARIANT b;
  b.vt = VT_BOOL;
  b.boolVal = VARIANT_TRUE;
  VARIANT cy;
  cy.vt = VT_CY;
  cy.cyVal.int64 = -12345;
  VARIANT date;
  date.vt = VT_DATE;
  // Dates count days from 1899-12-30, and the fraction is the time of day, so .5 is noon.
  date.date = 45356.5;  // 2024-03-05 12:00
  VARIANT midnight = date;
  midnight.date = 45356.0;
  VARIANT timeOnly = date;
  // Day zero with a time prints the time alone: 0.75 of a day is 18:00.
  timeOnly.date = 0.75;
  VARIANT before = date;
  // For negative dates the whole part selects the day and the fraction still counts forward: day
  // -1 is 12/29, and 0.25 of a day is 06:00.
  before.date = -1.25;  // 1899-12-29 06:00
  VARIANT empty;
  VariantInit(&empty);
  struct Case {
    VARIANT src;
    USHORT flags;
    std::u16string text;
  } cases[] = {
      {I4(-42), 0, u"-42"},
      {R8(1.5), 0, u"1.5"},
      {R8(0.1), 0, u"0.1"},
      {R8(1e20), 0, u"1E+20"},
      {b, 0, u"-1"},
      {b, VARIANT_ALPHABOOL, u"True"},
      {cy, 0, u"-1.2345"},
      {date, 0, u"3/5/2024 12:00:00 PM"},
      {midnight, 0, u"3/5/2024"},
      {timeOnly, 0, u"6:00:00 PM"},
      {before, 0, u"12/29/1899 6:00:00 AM"},
      {empty, 0, u""},
  };
  for (auto& c : cases) {
    Var out;
    ASSERT_EQ(VariantChangeType(&out, &c.src, c.flags, VT_BSTR), S_OK) << c.src.vt;
    // An empty source must give an allocated BSTR of length zero, not a null pointer.
    EXPECT_NE(out.v.bstrVal, nullptr);
    EXPECT_EQ(Text(out.v), c.text);
  }

  VARIANT null;
  // VT_NULL differs from VT_EMPTY: empty becomes an empty text above, null is refused.
  null.vt = VT_NULL;
  Var out;
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, TextToDate) {
  struct Case {
    const char16_t* text;
    HRESULT hr;
    double date;
  } cases[] = {
      {u"3/5/2024", S_OK, 45356.0}, {u"2024-03-05 18:00", S_OK, 45356.75},  {u"3/5/2024 6:00:00 PM", S_OK, 45356.75},
      {u"12:00 AM", S_OK, 0.0},     {u"2/30/2024", DISP_E_TYPEMISMATCH, 0}, {u"tomorrow", DISP_E_TYPEMISMATCH, 0},
  };
  for (const auto& c : cases) {
    Var src, out;
    src.v = Text(c.text);
    EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_DATE), c.hr) << std::string(c.text, c.text + 4);
    if (c.hr == S_OK) {
      EXPECT_DOUBLE_EQ(out.v.date, c.date);
    }
  }
}

TEST(VariantChangeType, ByReferenceSourcesAndInPlace) {
  BSTR text = SysAllocString(u" 12 ");
  VARIANT ref;
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text;
  Var out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I2), S_OK);
  EXPECT_EQ(out.v.iVal, 12);
  EXPECT_EQ(std::u16string(text), u" 12 ");  // the referenced text is untouched
  SysFreeString(text);

  Var inner;
  inner.v = R8(2.5);
  VARIANT vref;
  vref.vt = VT_VARIANT | VT_BYREF;
  vref.pvarVal = &inner.v;
  ASSERT_EQ(VariantChangeType(&out, &vref, 0, VT_I4), S_OK);
  EXPECT_EQ(out.v.lVal, 2);

  // Destination equal to source: the text is replaced by the number.
  Var same;
  same.v = Text(u"123");
  // The number must be parsed before the old BSTR is freed, because both live in the same variant.
  ASSERT_EQ(VariantChangeType(&same, &same, 0, VT_I4), S_OK);
  EXPECT_EQ(same.v.vt, VT_I4);
  EXPECT_EQ(same.v.lVal, 123);
  ASSERT_EQ(VariantChangeType(&same, &same, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(same.v), u"123");
}

TEST(VariantChangeType, ObjectsConvertThroughTheirDefaultValue) {
  VARIANT value = Text(u"7");
  DefaultValueObject obj(&value);
  VariantClear(&value);
  VARIANT src;
  src.vt = VT_DISPATCH;
  // src borrows obj without AddRef and is never cleared, so a count of 1 after the conversions
  // shows that they kept nothing.
  src.pdispVal = &obj;
  Var out;
  ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_I2), S_OK);
  EXPECT_EQ(out.v.iVal, 7);
  ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out.v), u"7");
  EXPECT_EQ(obj.refs, 1u);
  // VARIANT_NOVALUEPROP forbids asking for the default property, which leaves the object without a
  // number to convert.
  EXPECT_EQ(VariantChangeType(&out, &src, VARIANT_NOVALUEPROP, VT_I2), DISP_E_TYPEMISMATCH);

  // Converting to an object type keeps the object.
  Var same;
  ASSERT_EQ(VariantChangeType(&same, &src, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(same.v.pdispVal, &obj);
  // The converted variant holds a reference of its own: 1 for the test plus 1 for same.
  EXPECT_EQ(obj.refs, 2u);
  VariantClear(&same);

  DefaultValueObject none(nullptr, false);
  src.pdispVal = &none;
  EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I2), DISP_E_TYPEMISMATCH);
  // The refusal is final after one call; there is no second attempt.
  EXPECT_EQ(none.invokes, 1);
  src.pdispVal = nullptr;
  EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
}
