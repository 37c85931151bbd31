/*
 * Tests the header collection through its COM methods, its narrow-character methods and IDispatch.
 * Most tests fill a collection with MakeHeaders, act on it, then read Items directly or through
 * NameOf and ValueOf, which leave the collection as it was. A table of Index variants feeds two
 * parameterized tests, one calling the methods directly and one going through Invoke. Order
 * matters within a test, because looking up a name that is not there appends a header.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ObjectsTestUtil.h"
#include "objects/WebHeaders.h"

namespace {

// Rows are appended in the order given and equal names stay separate entries, so a row's position
// is its index in Items.
ryn::ComPtr<CWebHeaders> MakeHeaders(std::initializer_list<std::pair<const char*, const char*>> rows) {
  ryn::ComPtr<CWebHeaders> h;
  EXPECT_EQ(ryn::CreateObject(&h), S_OK);
  for (auto& [name, value] : rows) h->AddSzA(name, value);
  return h;
}

// The text is copied out before the BSTR is freed; the caller keeps its reference to the header.
std::string NameOf(IWebHeader* h) {
  BSTR b = nullptr;
  h->get_Name(&b);
  std::string s = Narrow(b);
  SysFreeString(b);
  return s;
}

std::string ValueOf(IWebHeader* h) {
  BSTR b = nullptr;
  h->get_Value(&b);
  std::string s = Narrow(b);
  SysFreeString(b);
  return s;
}

// Walks Items rather than calling get_Item, which could append an entry while the test is looking.
std::vector<std::string> Names(CWebHeaders* h) {
  std::vector<std::string> out;
  for (CWebHeader* e : h->Items) out.push_back(NameOf(e));
  return out;
}

// How an Index VARIANT selects an entry of ("Content-Type", "X-Num", "Accept").
struct IndexCase {
  const char* label;
  Var (*make)();
  // What get_Item returns. Exists returns S_OK for each case, whether or not the index fits.
  HRESULT hr;
  const char* found;  // name of the entry handed out; null when none
  bool adds;          // Item appends a header of that name
};

// Targets of the by-reference cases. They are globals because the variant still points at them
// after the lambda that made it has returned. The 1 selects the second entry, X-Num.
SHORT g_short = 1;
BSTR g_byRefText = nullptr;
VARIANT g_inner;

// Each row holds a function instead of a finished variant, so that each test gets a fresh one to
// own and clear. A string is taken as a name even when it looks like a number: "0" finds no entry
// and appends one called "0", where the number 0 finds Content-Type.
const IndexCase kIndexCases[] = {
    {"name in other case", [] { return VarBstr(u"content-type"); }, S_OK, "Content-Type", false},
    {"name in capitals", [] { return VarBstr(u"ACCEPT"); }, S_OK, "Accept", false},
    {"index 0", [] { return VarI2(0); }, S_OK, "Content-Type", false},
    {"index 2 as long", [] { return VarI4(2); }, S_OK, "Accept", false},
    {"index -1", [] { return VarI2(-1); }, E_INVALIDARG, nullptr, false},
    {"index Count", [] { return VarI2(3); }, E_INVALIDARG, nullptr, false},
    {"index beyond 16 bits", [] { return VarI4(70000); }, E_INVALIDARG, nullptr, false},
    {"string holding a number", [] { return VarBstr(u"0"); }, S_OK, "0", true},
    {"VT_EMPTY reads as 0", [] { return Var(); }, S_OK, "Content-Type", false},
    {"1.5 rounds to 2", [] { return VarR8(1.5); }, S_OK, "Accept", false},
    {"True is -1", [] { return VarBool(true); }, E_INVALIDARG, nullptr, false},
    {"string by reference",
     [] {
       Var r;
       // Frees the string of an earlier run before storing the new one, so the global holds one
       // string at a time. VariantClear does not free what a VT_BYREF variant points at.
       SysReAllocString(&g_byRefText, u"x-num");
       r.v.vt = VT_BSTR | VT_BYREF;
       r.v.pbstrVal = &g_byRefText;
       return r;
     },
     S_OK, "X-Num", false},
    {"variant by reference",
     [] {
       Var r;
       VariantInit(&g_inner);
       g_inner.vt = VT_I2 | VT_BYREF;
       g_inner.piVal = &g_short;
       // Two steps lead to the number: the outer variant points at g_inner, which points at
       // g_short, whose 1 selects X-Num.
       r.v.vt = VT_VARIANT | VT_BYREF;
       r.v.pvarVal = &g_inner;
       return r;
     },
     S_OK, "X-Num", false},
};

class IndexTest : public ::testing::TestWithParam<IndexCase> {};

// Exists has to run before get_Item: for the string "0", get_Item appends a header of that name,
// and Exists would then find it.
TEST_P(IndexTest, ItemAndExistsAgree) {
  const IndexCase& c = GetParam();
  auto h = MakeHeaders({{"Content-Type", "text/html"}, {"X-Num", "1"}, {"Accept", "*/*"}});

  Var index = c.make();
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that leaves the result
  // unwritten fails the next check.
  VARIANT_BOOL exists = 7;
  EXPECT_EQ(h->Exists(index.v, &exists), S_OK);
  EXPECT_EQ(exists, (c.found && !c.adds) ? VARIANT_TRUE : VARIANT_FALSE);
  short count = 0;
  h->get_Count(&count);
  EXPECT_EQ(count, 3) << "Exists never adds";

  IWebHeader* item = nullptr;
  EXPECT_EQ(h->get_Item(index.v, &item), c.hr);
  if (c.found) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(NameOf(item), c.found);
    item->Release();
  } else {
    EXPECT_EQ(item, nullptr);
  }
  h->get_Count(&count);
  // Three entries from the setup, and a fourth just where the name was unknown.
  EXPECT_EQ(count, c.adds ? 4 : 3);
}

// The same table through late binding, with the member name in lower case and the method and
// property-get flags set together. The result variant owns the header it receives and releases it
// at the end of the test.
TEST_P(IndexTest, ItemThroughDispatch) {
  const IndexCase& c = GetParam();
  auto h = MakeHeaders({{"Content-Type", "text/html"}, {"X-Num", "1"}, {"Accept", "*/*"}});
  Var index = c.make();
  Var result;
  // The braces copy the variant's bits without a new reference or string; index still owns the
  // contents and outlives the call.
  const HRESULT hr = InvokeByName(static_cast<IWebHeaders*>(h.Get()), u"item", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                  {index.v}, &result.v);
  if (c.found) {
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(result.v.vt, VT_DISPATCH);
    ryn::ComPtr<IWebHeader> header;
    ASSERT_EQ(result.v.pdispVal->QueryInterface(IID_IWebHeader, reinterpret_cast<void**>(&header)), S_OK);
    EXPECT_EQ(NameOf(header.Get()), c.found);
  } else {
    // Any failure code will do here, where the direct test asks for the exact one.
    EXPECT_TRUE(FAILED(hr));
  }
}

// Test names may hold letters, digits and underscores, so other characters are replaced: "index
// -1" becomes "index__1". Labels must still differ after that, as test names have to be unique.
INSTANTIATE_TEST_SUITE_P(Headers, IndexTest, ::testing::ValuesIn(kIndexCases), [](const auto& info) {
  std::string s = info.param.label;
  for (char& ch : s)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
});

TEST(Headers, ItemOfMissingNameAppendsEmptyHeader) {
  auto h = MakeHeaders({{"A", "1"}});
  Var name = VarBstr(u"New-Name");
  IWebHeader* item = nullptr;
  ASSERT_EQ(h->get_Item(name.v, &item), S_OK);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(NameOf(item), "New-Name");
  EXPECT_EQ(ValueOf(item), "");
  // The header handed out is the entry in the collection itself, so changes made through it show
  // up there.
  EXPECT_EQ(h->Items.back(), item);
  item->Release();
  // The name exists by now, so this call finds the entry and does not append another.
  EXPECT_EQ(h->get_Item(name.v, nullptr), S_OK) << "a null out pointer is allowed";
}

TEST(Headers, AddKeepsDuplicatesInOrderAndIgnoresNonTextValues) {
  auto h = MakeHeaders({});
  Var first = VarBstr(u"a=1"), second = VarBstr(u"b=2"), number = VarI4(5);
  Text name(u"Set-Cookie");
  IWebHeader* added = nullptr;
  EXPECT_EQ(h->Add(name, first.v, &added), S_OK);
  ASSERT_NE(added, nullptr);
  added->Release();
  EXPECT_EQ(h->Add(name, second.v, nullptr), S_OK);
  Text other(u"X-Number");
  EXPECT_EQ(h->Add(other, number.v, nullptr), S_OK);

  ASSERT_EQ(h->Items.size(), 3u);
  Var key = VarBstr(u"set-cookie");
  IWebHeader* item = nullptr;
  // With two entries of the same name, a lookup in other case gives the first one; the second is
  // reached by position.
  ASSERT_EQ(h->get_Item(key.v, &item), S_OK);
  EXPECT_EQ(ValueOf(item), "a=1");
  item->Release();
  EXPECT_EQ(ValueOf(h->Items[1]), "b=2");
  EXPECT_EQ(ValueOf(h->Items[2]), "") << "a number as value leaves the value empty";
}

TEST(Headers, RemoveTakesObjectsByIdentityOnly) {
  // The second entry's value reads as the number 0: converting the object
  // would remove the first entry instead.
  auto h = MakeHeaders({{"First", "x"}, {"Second", "0"}, {"Third", "y"}});
  Var second;
  second.v.vt = VT_DISPATCH;
  second.v.pdispVal = static_cast<IWebHeader*>(h->Items[1]);
  // The variant releases its object when it is cleared, so it needs a reference of its own. That
  // reference also keeps the header alive after the removal, for the second Remove below.
  second.v.pdispVal->AddRef();
  EXPECT_EQ(h->Remove(second.v), S_OK);
  EXPECT_EQ(Names(h.Get()), (std::vector<std::string>{"First", "Third"}));
  EXPECT_EQ(h->Remove(second.v), E_INVALIDARG) << "no longer an entry";

  auto other = MakeHeaders({{"Foreign", "1"}});
  Var foreign;
  foreign.v.vt = VT_DISPATCH;
  foreign.v.pdispVal = static_cast<IWebHeader*>(other->Items[0]);
  foreign.v.pdispVal->AddRef();
  EXPECT_EQ(h->Remove(foreign.v), E_INVALIDARG);

  // Declared before the variant that refers to it, so it is destroyed after it and is still there
  // for the variant's Release.
  ValueObject zero(0);
  Var object;
  object.v.vt = VT_DISPATCH;
  object.v.pdispVal = &zero;
  zero.AddRef();
  EXPECT_EQ(h->Remove(object.v), E_INVALIDARG) << "a default value is no position here";
  // Had the object been converted to its value 0, the entry First would be gone and one entry
  // left.
  EXPECT_EQ(h->Items.size(), 2u);
}

TEST(Headers, RemoveByNameAndIndex) {
  auto h = MakeHeaders({{"Dup", "1"}, {"Other", "2"}, {"dup", "3"}});
  Var name = VarBstr(u"DUP");
  // Takes out the first match alone, so "dup" with the value 3 stays and moves to index 1.
  EXPECT_EQ(h->Remove(name.v), S_OK);
  EXPECT_EQ(Names(h.Get()), (std::vector<std::string>{"Other", "dup"}));
  Var last = VarI2(1);
  EXPECT_EQ(h->Remove(last.v), S_OK);
  EXPECT_EQ(Names(h.Get()), (std::vector<std::string>{"Other"}));
  Var beyond = VarI2(1), missing = VarBstr(u"nothing");
  EXPECT_EQ(h->Remove(beyond.v), E_INVALIDARG);
  // Unlike get_Item, Remove reports an unknown name as an error and adds nothing.
  EXPECT_EQ(h->Remove(missing.v), E_INVALIDARG);
  EXPECT_EQ(h->RemoveAll(), S_OK);
  EXPECT_TRUE(h->Items.empty());
}

TEST(Headers, EnumeratorIsASnapshot) {
  auto h = MakeHeaders({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  IUnknown* unk = nullptr;
  ASSERT_EQ(h->get__NewEnum(&unk), S_OK);
  ryn::ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  unk->Release();
  // Emptied after the enumerator was made: A, B and C must still come out of it, so it cannot
  // depend on the live list.
  h->RemoveAll();

  VARIANT items[3];
  ULONG fetched = 99;
  EXPECT_EQ(e->Next(0, items, &fetched), E_INVALIDARG);
  ASSERT_EQ(e->Next(1, items, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  ryn::ComPtr<IWebHeader> a;
  items[0].pdispVal->QueryInterface(IID_IWebHeader, reinterpret_cast<void**>(&a));
  EXPECT_EQ(NameOf(a.Get()), "A");
  // Each variant that Next fills holds a reference, which the test has to give back.
  VariantClear(&items[0]);

  ryn::ComPtr<IEnumVARIANT> clone;
  // The clone starts at the position reached so far. A is already taken, so both enumerators go on
  // with B and C, and neither moves the other.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  for (IEnumVARIANT* en : {e.Get(), clone.Get()}) {
    EXPECT_EQ(en->Next(3, items, &fetched), S_FALSE) << "fewer left than asked for";
    ASSERT_EQ(fetched, 2u);
    ryn::ComPtr<IWebHeader> b, c;
    items[0].pdispVal->QueryInterface(IID_IWebHeader, reinterpret_cast<void**>(&b));
    items[1].pdispVal->QueryInterface(IID_IWebHeader, reinterpret_cast<void**>(&c));
    EXPECT_EQ(NameOf(b.Get()) + NameOf(c.Get()), "BC");
    VariantClear(&items[0]);
    VariantClear(&items[1]);
  }
}

TEST(Headers, EnumeratorCoversMoreEntriesThanTheShortCount) {
  auto h = MakeHeaders({});
  for (int i = 0; i < 70000; ++i) h->AddSzA("N", "v");
  short count = 0;
  h->get_Count(&count);
  // The count is cut to 16 bits: 70000 - 65536 = 4464. The enumerator is not bound by it, as
  // skipping 69999 entries leaves exactly one to fetch.
  EXPECT_EQ(count, static_cast<short>(70000 & 0xFFFF));
  IUnknown* unk = nullptr;
  ASSERT_EQ(h->get__NewEnum(&unk), S_OK);
  ryn::ComPtr<IEnumVARIANT> e;
  unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e));
  unk->Release();
  EXPECT_EQ(e->Skip(69999), S_OK);
  VARIANT v;
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(1, &v, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  VariantClear(&v);
  EXPECT_EQ(e->Next(1, &v, &fetched), S_FALSE);
  EXPECT_EQ(h->get__NewEnum(nullptr), E_POINTER);
}

TEST(Headers, ToStringSkipsEmptyValuesAndCutsAtNul) {
  auto h = MakeHeaders({{"A", "1"}, {"B", ""}, {"C", "3"}});
  BSTR s = nullptr;
  ASSERT_EQ(h->ToString(&s), S_OK);
  // B is left out of the collection's text because its value is empty, while the header's own
  // ToString still writes "B: ".
  EXPECT_EQ(Take(s), u"A: 1\r\nC: 3\r\n");
  ASSERT_EQ(h->Items[1]->ToString(&s), S_OK);
  EXPECT_EQ(Take(s), u"B: ");

  const char16_t withNul[] = u"x\0y";
  // The length is passed explicitly, since SysAllocString would stop at the NUL and keep just the
  // x.
  BSTR value = SysAllocStringLen(withNul, 3);
  h->Items[0]->put_Value(value);
  SysFreeString(value);
  ASSERT_EQ(h->Items[0]->get_Value(&s), S_OK);
  EXPECT_EQ(Take(s), std::u16string(withNul, 3)) << "the value keeps its NUL";
  h->Items[0]->ToString(&s);
  EXPECT_EQ(Take(s), u"A: x");

  auto empty = MakeHeaders({{"A", ""}});
  ASSERT_EQ(empty->ToString(&s), S_OK);
  // With no line to write, the call succeeds and hands out a null BSTR.
  EXPECT_EQ(s, nullptr);
}

// A line is split at the first colon that a blank follows. Just that one blank is dropped: a
// second one stays in the value, and a blank before the colon stays in the name. Without such a
// pair no header is added.
TEST(Headers, ParseLineA) {
  struct Case {
    const char* line;
    const char* name;  // null: nothing added
    const char* value;
  } cases[] = {
      {"Host: example", "Host", "example"},
      {"X: a: b", "X", "a: b"},
      {"X:  two blanks", "X", " two blanks"},
      {"Name : v", "Name ", "v"},
      {"Empty: ", "Empty", ""},
      {"Euro: \xE2\x82\xAC", "Euro", "\xE2\x82\xAC"},
      {"NoBlank:x", nullptr, nullptr},
      {"nothing", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto h = MakeHeaders({});
    // A writable copy, as the parser takes a char pointer; a new case must fit in 63 characters
    // and the terminator.
    char line[64];
    std::strcpy(line, c.line);
    CWebHeader* header = h->ParseLineA(line);
    EXPECT_STREQ(line, c.line) << "the line is unchanged";
    if (!c.name) {
      EXPECT_EQ(header, nullptr) << c.line;
      EXPECT_TRUE(h->Items.empty());
      continue;
    }
    ASSERT_NE(header, nullptr) << c.line;
    EXPECT_EQ(NameOf(header), c.name);
    EXPECT_EQ(ValueOf(header), c.value);
  }
}

TEST(Headers, GetValueAFoldsEntryNamesOnly) {
  auto h = MakeHeaders({{"Content-Length", "42"}, {"\xC3\x84rger", "latin"}, {"\xE2\x84\xAA", "kelvin"}});
  EXPECT_STREQ(h->GetValueA("content-length"), "42");
  // The caller must pass the name in lower case already; the stored names are folded for the
  // comparison.
  EXPECT_EQ(h->GetValueA("Content-Length"), nullptr) << "the wanted name is not folded";
  EXPECT_STREQ(h->GetValueA("\xC3\xA4rger"), "latin") << "Latin-1 letters fold";
  // Full Unicode lower-casing maps the Kelvin sign (U+212A) to a plain k, so this entry shows that
  // the folding stops short of that.
  EXPECT_EQ(h->GetValueA("k"), nullptr) << "the Kelvin sign is no k";
  // The pointer from a hit is still read after a miss. The test promises nothing for a pointer
  // kept across another hit.
  const char* kept = h->GetValueA("content-length");
  EXPECT_EQ(h->GetValueA("missing"), nullptr);
  EXPECT_STREQ(kept, "42") << "a miss keeps the last value";
}

TEST(Headers, SetAReplacesFirstOrAppends) {
  auto h = MakeHeaders({{"Content-Type", "a"}, {"Content-Type", "b"}});
  // Matches without regard to case and changes the value in place, so the second entry of that
  // name keeps its "b".
  EXPECT_EQ(h->SetSzA("content-type", "c"), S_OK);
  EXPECT_EQ(ValueOf(h->Items[0]), "c");
  EXPECT_EQ(ValueOf(h->Items[1]), "b");
  EXPECT_EQ(h->SetSzA("x-new", "d"), S_OK);
  ASSERT_EQ(h->Items.size(), 3u);
  EXPECT_EQ(NameOf(h->Items[2]), "x-new");

  const char bytes[] = {'p', 0, 'q'};
  EXPECT_EQ(h->AddA("Bin", bytes, 3), S_OK);
  BSTR v = nullptr;
  h->Items[3]->get_Value(&v);
  EXPECT_EQ(Take(v), std::u16string(u"p\0q", 3)) << "byteLength counts, not the zero";
}

}  // namespace
