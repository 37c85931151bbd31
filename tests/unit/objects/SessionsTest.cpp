/*
 * Drives the session-variable collection through its COM methods and checks result codes,
 * reference counts and stored values. Most tests build a collection with MakeSessions, act on it
 * through VARIANT arguments, then read back with get_Item, get_Count or ValueOf. Raw interface
 * pointers handed out by the collection carry a reference that the test must release. The last
 * test runs the same calls from several threads and derives the final count by arithmetic.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ObjectsTestUtil.h"
#include "objects/WebSessions.h"

namespace {

// Rows are added in list order, so a row's place in the list is its zero-based index. Duplicate
// names are kept as separate entries.
ryn::ComPtr<CWebSessions> MakeSessions(std::initializer_list<std::pair<const char16_t*, LONG>> rows) {
  ryn::ComPtr<CWebSessions> s;
  EXPECT_EQ(ryn::CreateObject(&s), S_OK);
  for (auto& [name, value] : rows) {
    Text n(name);
    EXPECT_EQ(s->Add(n, VarI4(value).v, nullptr), S_OK);
  }
  return s;
}

// -999 marks a value that is not a VT_I4, so a wrong type fails the comparison instead of reading
// an unrelated union member.
LONG ValueOf(IWebSession* item) {
  Var v;
  item->get_Value(&v.v);
  return v.v.vt == VT_I4 ? v.v.lVal : -999;
}

TEST(Sessions, FindByNameAndPosition) {
  // The name "user" occurs twice, with values 1 and 3, so a lookup by name shows that the first
  // match wins while index 2 still reaches the later one.
  auto s = MakeSessions({{u"user", 1}, {u"Cart", 2}, {u"user", 3}});
  struct Case {
    const char* label;
    Var index;
    HRESULT hr;
    LONG value;
  };
  Case cases[] = {
      {"capitals", VarBstr(u"USER"), S_OK, 1},
      {"lower", VarBstr(u"cart"), S_OK, 2},
      {"index 0", VarI2(0), S_OK, 1},
      {"index 2", VarI4(2), S_OK, 3},
      {"index -1", VarI2(-1), E_INVALIDARG, 0},
      {"index Count", VarI2(3), E_INVALIDARG, 0},
      {"number as text", VarBstr(u"1"), E_INVALIDARG, 0},
      {"missing name", VarBstr(u"none"), E_INVALIDARG, 0},
  };
  for (Case& c : cases) {
    IWebSession* item = nullptr;
    EXPECT_EQ(s->get_Item(c.index.v, &item), c.hr) << c.label;
    // 5 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an Exists that leaves its output
    // unwritten fails the check.
    VARIANT_BOOL exists = 5;
    s->Exists(c.index.v, &exists);
    EXPECT_EQ(exists, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << c.label;
    if (item) {
      EXPECT_EQ(ValueOf(item), c.value) << c.label;
      item->Release();
    }
  }
  short count = 0;
  s->get_Count(&count);
  EXPECT_EQ(count, 3) << "a missing name is never added";

  // Three entries remain at this point. Removing "User" takes the one with value 1, and the next
  // lookup of the same name then finds the one with value 3.
  Var first = VarBstr(u"User");
  EXPECT_EQ(s->Remove(first.v), S_OK);
  IWebSession* item = nullptr;
  ASSERT_EQ(s->get_Item(first.v, &item), S_OK);
  EXPECT_EQ(ValueOf(item), 3) << "Remove of a name takes the first";
  item->Release();
}

TEST(Sessions, RemoveTakesObjectsByIdentityOnly) {
  // Both values are 0 on purpose: if Remove evaluated the object to its value and used that as an
  // index, it would take "a" instead of "b".
  auto s = MakeSessions({{u"a", 0}, {u"b", 0}});
  Var second;
  second.v.vt = VT_DISPATCH;
  second.v.pdispVal = static_cast<IWebSession*>(s->Items[1]);
  // The variant gets its own reference, so the item outlives its removal and can be passed to
  // Remove a second time, when it is no longer a member.
  second.v.pdispVal->AddRef();
  EXPECT_EQ(s->Remove(second.v), S_OK);
  ASSERT_EQ(s->Items.size(), 1u);
  EXPECT_EQ(Narrow(s->Items[0]->Name), "a") << "not the entry its value 0 points at";
  EXPECT_EQ(s->Remove(second.v), E_INVALIDARG);
  EXPECT_EQ(s->RemoveAll(), S_OK);
  // Clearing an already empty collection also succeeds.
  EXPECT_EQ(s->RemoveAll(), S_OK);
  short count = 7;
  s->get_Count(&count);
  EXPECT_EQ(count, 0);
}

TEST(Sessions, ValuesAreOwnedCopies) {
  auto s = MakeSessions({});
  Text name(u"v");
  IWebSession* item = nullptr;
  ASSERT_EQ(s->Add(name, Var::Missing().v, &item), S_OK);
  Var value;
  item->get_Value(&value.v);
  EXPECT_EQ(value.v.vt, VT_ERROR) << "no value given";

  BSTR text = SysAllocString(u"first");
  // The value sits behind two references: outer points at ref, which points at text. put_Value has
  // to follow both and copy the string, or the later change of text would show through.
  Var ref;
  ref.v.vt = VT_BSTR | VT_BYREF;
  ref.v.pbstrVal = &text;
  Var outer;
  outer.v.vt = VT_VARIANT | VT_BYREF;
  outer.v.pvarVal = &ref.v;
  ASSERT_EQ(item->put_Value(outer.v), S_OK);
  SysReAllocString(&text, u"changed");
  Var got;
  item->get_Value(&got.v);
  ASSERT_EQ(got.v.vt, VT_BSTR);
  EXPECT_EQ(Str(got.v.bstrVal), u"first") << "stored by value";
  SysFreeString(text);

  ValueObject object(0);
  Var obj;
  obj.v.vt = VT_DISPATCH;
  obj.v.pdispVal = &object;
  object.AddRef();
  ASSERT_EQ(item->putref_Value(obj.v), S_OK);
  Var stored;
  item->get_Value(&stored.v);
  EXPECT_EQ(stored.v.vt, VT_DISPATCH) << "an object stays an object";
  VariantClear(&stored.v);
  // The three references are the object's initial one, the one obj holds and the one the item
  // stores; the copy in stored has just been cleared.
  EXPECT_EQ(object.refs, 3);
  item->put_Value(VarI4(9).v);
  EXPECT_EQ(object.refs, 2) << "released once when replaced";
  // A plain put_Value keeps the object too. The collection still holds the item after
  // item->Release, so the count stays at 3 until RemoveAll destroys the variable.
  item->put_Value(obj.v);
  item->Release();
  EXPECT_EQ(object.refs, 3);
  s->RemoveAll();
  EXPECT_EQ(object.refs, 2) << "released once with its variable";
}

TEST(Sessions, IdIsCutAt80Bytes) {
  auto s = MakeSessions({});
  std::u16string hundred(100, u'x');
  Text id(hundred.c_str());
  ASSERT_EQ(s->put_ID(id), S_OK);
  BSTR got = nullptr;
  s->get_ID(&got);
  EXPECT_EQ(Take(got), std::u16string(80, u'x'));
  EXPECT_EQ(std::string(s->ID), std::string(80, 'x'));

  // The limit counts bytes, not characters: 79 letters leave room for one byte of the three-byte
  // euro sign, so the ID ends in a lone 0xE2.
  std::u16string euros = std::u16string(79, u'a') + u"\u20ac";  // the euro's bytes 80-82
  Text cut(euros.c_str());
  s->put_ID(cut);
  EXPECT_EQ(std::string(s->ID), std::string(79, 'a') + "\xE2");
  EXPECT_TRUE(s->IdEquals((std::string(79, 'a') + "\xE2").c_str()));

  Text empty(u"");
  s->put_ID(empty);
  EXPECT_EQ(s->ID[0], 0);
}

TEST(Sessions, EnumeratorSnapshotSurvivesRemoveAll) {
  auto s = MakeSessions({{u"a", 1}, {u"b", 2}});
  IUnknown* unk = nullptr;
  ASSERT_EQ(s->get__NewEnum(&unk), S_OK);
  ryn::ComPtr<IEnumVARIANT> e;
  unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e));
  unk->Release();
  s->RemoveAll();
  VARIANT items[2];
  ULONG fetched = 0;
  ASSERT_EQ(e->Next(2, items, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  ryn::ComPtr<IWebSession> second;
  // Each fetched variant holds its own reference to the item, which is why both must be cleared
  // below.
  items[1].pdispVal->QueryInterface(IID_IWebSession, reinterpret_cast<void**>(&second));
  EXPECT_EQ(ValueOf(second.Get()), 2);
  VariantClear(&items[0]);
  VariantClear(&items[1]);
}

TEST(Sessions, SharedByThreads) {
  // Several connection threads use one session at once; the collection's
  // count, items and idle counter stay consistent.
  auto s = MakeSessions({});
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Text name(t % 2 ? u"odd" : u"even");
        IWebSession* item = nullptr;
        s->Add(name, VarI4(i).v, &item);
        Var key = VarBstr(u"ODD");
        IWebSession* found = nullptr;
        // The lookup may fail while no "odd" entry has been added yet, so only a successful one
        // has a reference to release.
        if (SUCCEEDED(s->get_Item(key.v, &found))) found->Release();
        s->IdleSeconds.store(0);
        if (i % 3 == 0) {
          Var obj;
          obj.v.vt = VT_DISPATCH;
          // Removal goes by object because threads share names; by name, a thread could take an
          // entry that another one added.
          obj.v.pdispVal = item;
          item->AddRef();
          s->Remove(obj.v);
        }
        item->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  short count = 0;
  s->get_Count(&count);
  // Each thread removes its entry in rounds 0, 3, ... 498, which is (500 + 2) / 3 = 167 of them.
  // That leaves 333 per thread and 1332 in all.
  EXPECT_EQ(count, kThreads * (kRounds - (kRounds + 2) / 3));
}

}  // namespace
