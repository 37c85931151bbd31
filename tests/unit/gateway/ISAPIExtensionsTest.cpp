#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ErrorTable.h"
#include "gateway/ISAPIExtensions.h"
#include "tests/unit/objects/ObjectsTestUtil.h"

namespace {

using Lines = std::vector<std::string>;

// A collection, and the log that the test libraries write their calls to.
class ISAPIExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/ryn-isapi-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    logPath_ = path;
    setenv("RYN_ISAPI_FIXTURE_LOG", path, 1);
    unsetenv("RYN_ISAPI_FIXTURE_VERSION_FAILS");
    ASSERT_EQ(ryn::CreateObject(&ext_), S_OK);
  }
  void TearDown() override {
    ext_ = nullptr;
    unsetenv("RYN_ISAPI_FIXTURE_LOG");
    unlink(logPath_.c_str());
  }

  // The lines logged since the last call.
  Lines Log() {
    Lines lines;
    std::istringstream in(ReadFile(logPath_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    WriteFile(logPath_, "");
    return lines;
  }

  HRESULT Add(const char* path, const char16_t* name = nullptr, IISAPIExtension** out = nullptr) {
    CBstrString fullPath(path);
    Var n = name ? VarBstr(name) : Var::Missing();
    return ext_->Add(fullPath.Bstr, n.v, out);
  }
  SHORT Count() {
    SHORT n = -1;
    ext_->get_Count(&n);
    return n;
  }
  std::u16string NameAt(size_t i) { return Str(ext_->Items.at(i)->Name.Bstr); }

  ryn::ComPtr<CISAPIExtensions> ext_;
  std::string logPath_;
};

VARIANT_BOOL Flag(IISAPIExtension* e, HRESULT (STDMETHODCALLTYPE IISAPIExtension::*get)(VARIANT_BOOL*)) {
  VARIANT_BOOL b = 1;
  (e->*get)(&b);
  return b;
}

TEST_F(ISAPIExtensionsTest, AddFindsTheKindAndCallsTheVersionEntryPointsOnce) {
  struct Case {
    const char* path;
    VARIANT_BOOL isExtension, isFilter;
    Lines log;
  };
  const Case cases[] = {
      {ISAPI_TEST_EXTENSION, VARIANT_TRUE, VARIANT_FALSE, {"isapi_test_extension: GetExtensionVersion zeroed"}},
      {ISAPI_TEST_FILTER, VARIANT_FALSE, VARIANT_TRUE, {"isapi_test_filter: GetFilterVersion zeroed"}},
      {ISAPI_TEST_BOTH,
       VARIANT_TRUE,
       VARIANT_TRUE,
       {"isapi_test_both: GetExtensionVersion zeroed", "isapi_test_both: GetFilterVersion zeroed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const SHORT before = Count();
    ryn::ComPtr<IISAPIExtension> added;
    ASSERT_EQ(Add(c.path, u"Name", &added), S_OK);
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Count(), before + 1);
    EXPECT_EQ(added.Get(), static_cast<IISAPIExtension*>(ext_->Items.back()));

    BSTR path = nullptr;
    added->get_Path(&path);
    EXPECT_EQ(Narrow(path), c.path);
    SysFreeString(path);
    EXPECT_EQ(Flag(added, &IISAPIExtension::get_IsExtension), c.isExtension);
    EXPECT_EQ(Flag(added, &IISAPIExtension::get_IsFilter), c.isFilter);
    EXPECT_EQ(Flag(added, &IISAPIExtension::get_Active), VARIANT_TRUE);
    ISAPIFilterPriorityEnum priority = HighPriority;
    added->get_Priority(&priority);
    EXPECT_EQ(priority, MediumPriority);
  }
}

TEST_F(ISAPIExtensionsTest, AddThatFailsAddsNothingAndLeavesTheLibraryUnloaded) {
  const std::string notALibrary = logPath_;  // a file, but no library
  struct Case {
    const char* path;
    LONG error;
    Lines log;
  };
  const Case cases[] = {
      {"/nonexistent/isapi.so", 30010, {}},
      {"", 30010, {}},
      {notALibrary.c_str(), 30010, {}},
      // Neither pair of entry points: no version call, but TerminateExtension
      // as the new object goes, then the unload.
      {ISAPI_TEST_NOENTRY, 30011, {"isapi_test_noentry: TerminateExtension 0", "isapi_test_noentry: unloaded"}},
  };
  std::u16string progId;
  LPOLESTR registered = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(CLSID_ISAPIExtensions, &registered))) progId = registered;
  CoTaskMemFree(registered);
  ASSERT_EQ(Add(ISAPI_TEST_FILTER), S_OK);
  Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetErrorInfo(0, nullptr);
    IISAPIExtension* out = reinterpret_cast<IISAPIExtension*>(1);
    EXPECT_EQ(Add(c.path, u"x", &out), static_cast<HRESULT>(0x800A0000u | static_cast<ULONG>(c.error)));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Count(), 1);

    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    CBstrString description;
    info->GetDescription(description.Receive());
    EXPECT_EQ(Narrow(description.Bstr), GetErrorText(c.error));
    // The collection raises it; the GUID is the entry's class.
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_TRUE(guid == CLSID_ISAPIExtension);
    CBstrString source;
    info->GetSource(source.Receive());
    EXPECT_EQ(Str(source.Bstr), progId);
    info->Release();
  }
  EXPECT_EQ(GetErrorText(30011), std::string("Entry point for ISAPI Extension module could not be found."));
}

TEST_F(ISAPIExtensionsTest, VersionResultIsNotConsultedAndTheSamePathLoadsTwice) {
  setenv("RYN_ISAPI_FIXTURE_VERSION_FAILS", "1", 1);
  ASSERT_EQ(Add(ISAPI_TEST_EXTENSION, u"first"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_EXTENSION, u"second"), S_OK);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Log(), (Lines{"isapi_test_extension: GetExtensionVersion zeroed",
                          "isapi_test_extension: GetExtensionVersion zeroed"}));

  // Each entry holds a load of its own: the first one's removal terminates
  // it, the library stays for the second.
  ASSERT_EQ(ext_->Remove(VarI2(0).v), S_OK);
  EXPECT_EQ(Log(), Lines{"isapi_test_extension: TerminateExtension 0"});
  EXPECT_EQ(NameAt(0), u"second");
  ASSERT_EQ(ext_->Remove(VarI2(0).v), S_OK);
  EXPECT_EQ(Log(), (Lines{"isapi_test_extension: TerminateExtension 0", "isapi_test_extension: unloaded"}));
  EXPECT_EQ(Count(), 0);
}

TEST_F(ISAPIExtensionsTest, ItemByNameOrPosition) {
  ASSERT_EQ(Add(ISAPI_TEST_EXTENSION, u"MyExtension"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_FILTER, u"Filter"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_BOTH), S_OK);  // no name
  static BSTR byRef = nullptr;
  struct Case {
    const char* label;
    Var (*make)();
    HRESULT hr;
    int position;
  };
  const Case cases[] = {
      {"name in small letters", [] { return VarBstr(u"myextension"); }, S_OK, 0},
      {"name in capitals", [] { return VarBstr(u"FILTER"); }, S_OK, 1},
      {"empty name finds the unnamed entry", [] { return VarBstr(u""); }, S_OK, 2},
      {"unknown name", [] { return VarBstr(u"other"); }, E_INVALIDARG, -1},
      {"name by reference",
       [] {
         Var r;
         SysReAllocString(&byRef, u"Filter");
         r.v.vt = VT_BSTR | VT_BYREF;
         r.v.pbstrVal = &byRef;
         return r;
       },
       S_OK, 1},
      {"index 0", [] { return VarI2(0); }, S_OK, 0},
      {"index 2 as long", [] { return VarI4(2); }, S_OK, 2},
      {"index Count", [] { return VarI2(3); }, E_INVALIDARG, -1},
      {"index -1", [] { return VarI2(-1); }, E_INVALIDARG, -1},
      {"index beyond 16 bits", [] { return VarI4(65536); }, E_INVALIDARG, -1},
      {"1.4 rounds to 1", [] { return VarR8(1.4); }, S_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Var index = c.make();
    IISAPIExtension* found = reinterpret_cast<IISAPIExtension*>(1);
    EXPECT_EQ(ext_->get_Item(index.v, &found), c.hr);
    if (c.position < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, static_cast<IISAPIExtension*>(ext_->Items[static_cast<size_t>(c.position)]));
      if (found) found->Release();
    }
    EXPECT_EQ(ext_->get_Item(index.v, nullptr), c.hr);  // no place for the result
    EXPECT_EQ(Count(), 3);                              // a missing name is never added
  }
  SysFreeString(byRef);
  EXPECT_EQ(Log().size(), 4u);  // only the version calls: Item loads nothing
}

TEST_F(ISAPIExtensionsTest, RemoveUnloadsBeforeItReturnsUnlessSomeoneHoldsTheEntry) {
  ASSERT_EQ(Add(ISAPI_TEST_EXTENSION, u"One"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_BOTH, u"Two"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_FILTER, u"1"), S_OK);  // a name that reads as a position
  Log();

  // By object: the very entry, not the position its Name reads as.
  Var object;
  object.v.vt = VT_DISPATCH;
  object.v.pdispVal = static_cast<IISAPIExtension*>(ext_->Items[2]);
  object.v.pdispVal->AddRef();
  ASSERT_EQ(ext_->Remove(object.v), S_OK);
  ASSERT_EQ(Count(), 2);
  EXPECT_EQ(NameAt(1), u"Two");
  EXPECT_EQ(ext_->Remove(object.v), E_INVALIDARG);  // no longer in the collection
  EXPECT_EQ(Log(), Lines{});                        // the variant still holds it
  VariantClear(&object.v);
  EXPECT_EQ(Log(), Lines{"isapi_test_filter: unloaded"});  // a filter has no TerminateExtension

  // By name and by position.
  ryn::ComPtr<IISAPIExtension> held;
  ASSERT_EQ(ext_->get_Item(VarBstr(u"two").v, &held), S_OK);
  ASSERT_EQ(ext_->Remove(VarBstr(u"TWO").v), S_OK);
  EXPECT_EQ(Log(), Lines{});
  EXPECT_EQ(NameAt(0), u"One");
  held = nullptr;
  EXPECT_EQ(Log(), (Lines{"isapi_test_both: TerminateExtension 0", "isapi_test_both: unloaded"}));

  EXPECT_EQ(ext_->Remove(VarI2(1).v), E_INVALIDARG);
  EXPECT_EQ(ext_->Remove(VarBstr(u"Two").v), E_INVALIDARG);
  ASSERT_EQ(ext_->Remove(VarI2(0).v), S_OK);
  EXPECT_EQ(Log(), (Lines{"isapi_test_extension: TerminateExtension 0", "isapi_test_extension: unloaded"}));
  EXPECT_EQ(Count(), 0);
}

TEST_F(ISAPIExtensionsTest, RemoveAllAndTheLastReleaseUnloadFirstToLast) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "RemoveAll");
    ASSERT_EQ(ryn::CreateObject(&ext_), S_OK);
    ASSERT_EQ(Add(ISAPI_TEST_EXTENSION), S_OK);
    ASSERT_EQ(Add(ISAPI_TEST_BOTH), S_OK);
    Log();
    if (destroy)
      ext_ = nullptr;
    else
      EXPECT_EQ(ext_->RemoveAll(), S_OK);
    EXPECT_EQ(Log(), (Lines{"isapi_test_extension: TerminateExtension 0", "isapi_test_extension: unloaded",
                            "isapi_test_both: TerminateExtension 0", "isapi_test_both: unloaded"}));
  }
}

TEST_F(ISAPIExtensionsTest, EnumeratorIsASnapshotThatHoldsItsEntries) {
  ASSERT_EQ(Add(ISAPI_TEST_EXTENSION, u"a"), S_OK);
  ASSERT_EQ(Add(ISAPI_TEST_FILTER, u"b"), S_OK);
  Log();
  ryn::ComPtr<IUnknown> unknown;
  ASSERT_EQ(ext_->get__NewEnum(&unknown), S_OK);
  ryn::ComPtr<IEnumVARIANT> items;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
  ASSERT_EQ(ext_->RemoveAll(), S_OK);
  EXPECT_EQ(Log(), Lines{});  // the snapshot still holds both

  std::u16string names;
  VARIANT v;
  while (items->Next(1, &v, nullptr) == S_OK) {
    ryn::ComPtr<IISAPIExtension> e;
    ASSERT_EQ(v.vt, VT_DISPATCH);
    ASSERT_EQ(v.pdispVal->QueryInterface(IID_IISAPIExtension, reinterpret_cast<void**>(&e)), S_OK);
    BSTR name = nullptr;
    e->get_Name(&name);
    names += Take(name);
    VariantClear(&v);
  }
  EXPECT_EQ(names, u"ab");
  items = nullptr;
  unknown = nullptr;
  EXPECT_EQ(Log(), (Lines{"isapi_test_extension: TerminateExtension 0", "isapi_test_extension: unloaded",
                          "isapi_test_filter: unloaded"}));
}

TEST_F(ISAPIExtensionsTest, PropertiesOfAnEntry) {
  ryn::ComPtr<IISAPIExtension> e;
  ASSERT_EQ(Add(ISAPI_TEST_BOTH, nullptr, &e), S_OK);

  // The kind can be cleared, never set.
  struct FlagCase {
    HRESULT (STDMETHODCALLTYPE IISAPIExtension::*get)(VARIANT_BOOL*);
    HRESULT (STDMETHODCALLTYPE IISAPIExtension::*put)(VARIANT_BOOL);
  };
  for (const FlagCase& c : {FlagCase{&IISAPIExtension::get_IsExtension, &IISAPIExtension::put_IsExtension},
                            FlagCase{&IISAPIExtension::get_IsFilter, &IISAPIExtension::put_IsFilter}}) {
    EXPECT_EQ((e->*c.put)(VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ((e->*c.put)(1), E_INVALIDARG);
    EXPECT_EQ(Flag(e, c.get), VARIANT_TRUE);
    EXPECT_EQ((e->*c.put)(VARIANT_FALSE), S_OK);
    EXPECT_EQ(Flag(e, c.get), VARIANT_FALSE);
    EXPECT_EQ((e->*c.put)(VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(Flag(e, c.get), VARIANT_FALSE);
  }

  EXPECT_EQ(e->put_Active(2), S_OK);
  EXPECT_EQ(Flag(e, &IISAPIExtension::get_Active), VARIANT_TRUE);
  EXPECT_EQ(e->put_Active(VARIANT_FALSE), S_OK);
  EXPECT_EQ(Flag(e, &IISAPIExtension::get_Active), VARIANT_FALSE);

  EXPECT_EQ(e->put_Priority(static_cast<ISAPIFilterPriorityEnum>(7)), S_OK);
  ISAPIFilterPriorityEnum priority = LowPriority;
  e->get_Priority(&priority);
  EXPECT_EQ(priority, 7);

  // A name is taken up to its first NUL character and found by Item.
  BSTR name = nullptr;
  e->get_Name(&name);
  EXPECT_EQ(Take(name), u"");
  BSTR withNul = SysAllocStringLen(u"Ext\0tail", 8);
  EXPECT_EQ(e->put_Name(withNul), S_OK);
  SysFreeString(withNul);
  e->get_Name(&name);
  EXPECT_EQ(Take(name), u"Ext");
  EXPECT_EQ(ext_->get_Item(VarBstr(u"ext").v, nullptr), S_OK);
}

TEST_F(ISAPIExtensionsTest, ThroughDispatch) {
  IDispatch* d = static_cast<IISAPIExtensions*>(ext_.Get());
  Var path = VarBstr(CBstrString(ISAPI_TEST_EXTENSION).Bstr);
  Var name = VarBstr(u"Disp");
  Var result;
  ASSERT_EQ(InvokeByName(d, u"Add", DISPATCH_METHOD, {path.v, name.v}, &result.v), S_OK);
  ASSERT_EQ(result.v.vt, VT_DISPATCH);
  Var count;
  ASSERT_EQ(InvokeByName(d, u"Count", DISPATCH_PROPERTYGET, {}, &count.v), S_OK);
  EXPECT_EQ(count.v.vt, VT_I2);
  EXPECT_EQ(count.v.iVal, 1);
  Var entryName;
  ASSERT_EQ(InvokeByName(result.v.pdispVal, u"Name", DISPATCH_PROPERTYGET, {}, &entryName.v), S_OK);
  EXPECT_EQ(Str(entryName.v.bstrVal), u"Disp");
}

}  // namespace
