/*
 * Checks CBstrString for ownership, conversion and comparison. The tests read the Bstr and
 * NarrowCopy pointers directly, because null versus empty and a dropped narrow conversion do not
 * show in the text alone. Conversions take 0 for the ANSI page or 1 for UTF-8, and the text they
 * return is the copy the string holds until its next value or conversion. The tests share no
 * state, and BSTRs taken out by Copy or Detach are freed by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/BstrString.h"

namespace {

// Goes by the stored length, not the first zero, so a comparison also covers embedded zeros.
std::u16string Value(const CBstrString& s) { return std::u16string(s.Bstr, s.Length()); }

}  // namespace

TEST(BstrString, ConstructionNullVersusEmpty) {
  CBstrString none;
  EXPECT_EQ(none.Bstr, nullptr);
  CBstrString wideNull(static_cast<const OLECHAR*>(nullptr));
  EXPECT_EQ(wideNull.Bstr, nullptr);
  CBstrString narrowNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(narrowNull.Bstr, nullptr);
  CBstrString narrowEmpty("");
  ASSERT_NE(narrowEmpty.Bstr, nullptr);
  EXPECT_EQ(narrowEmpty.Length(), 0u);

  CBstrString narrow("caf\xC3\xA9");
  EXPECT_EQ(Value(narrow), u"caf\u00E9");
  // A scan for the terminator would stop after 2 units; the explicit count keeps the zero and the
  // c behind it.
  CBstrString counted(u"ab\0c", 4);
  EXPECT_EQ(counted.Length(), 4u);
}

TEST(BstrString, CopiesAreByteExactAndHaveNoNarrowCopy) {
  CBstrString odd;
  // Three bytes are one and a half UTF-16 units. A copy sized in whole units would hold 2 bytes,
  // so the 3 expected below shows that the byte length is used.
  odd.Attach(SysAllocStringByteLen("abc", 3));
  odd.ToAnsi();
  ASSERT_NE(odd.NarrowCopy, nullptr);

  CBstrString copy(odd);
  EXPECT_NE(copy.Bstr, odd.Bstr);
  EXPECT_EQ(SysStringByteLen(copy.Bstr), 3u);
  EXPECT_EQ(copy.NarrowCopy, nullptr);

  CBstrString assigned(u"old");
  // Gives the target a narrow copy of its own; without it the null check after the assignment
  // would prove nothing.
  assigned.ToAnsi();
  assigned = odd;
  EXPECT_EQ(SysStringByteLen(assigned.Bstr), 3u);
  EXPECT_EQ(assigned.NarrowCopy, nullptr);
  EXPECT_NE(odd.NarrowCopy, nullptr);  // the source keeps its own

  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(SysStringByteLen(assigned.Bstr), 3u);

  CBstrString empty;
  BSTR out = empty.Copy();
  EXPECT_EQ(out, nullptr);
  out = odd.Copy();
  EXPECT_NE(out, odd.Bstr);
  EXPECT_EQ(SysStringByteLen(out), 3u);
  SysFreeString(out);
}

TEST(BstrString, EveryNewValueDropsTheNarrowCopy) {
  CBstrString other(u"x");
  const std::pair<const char*, std::function<void(CBstrString&)>> operations[] = {
      {"wide assignment", [](CBstrString& s) { s = u"new"; }},
      {"narrow assignment", [](CBstrString& s) { s = "new"; }},
      {"append string", [&](CBstrString& s) { s += other; }},
      {"append wide", [](CBstrString& s) { s += u"y"; }},
      {"to lower", [](CBstrString& s) { s.ToLower(); }},
      {"to upper", [](CBstrString& s) { s.ToUpper(); }},
      {"attach", [](CBstrString& s) { s.Attach(SysAllocString(u"z")); }},
      {"set multibyte", [](CBstrString& s) { s.SetMultiByte(1, "m"); }},
      {"empty", [](CBstrString& s) { s.Empty(); }},
  };
  for (const auto& [name, op] : operations) {
    CBstrString s(u"Value");
    // Makes the narrow copy that the operation has to drop. Each operation gets a fresh string, so
    // none profits from an earlier one.
    s.ToMultiByte(1);
    ASSERT_NE(s.NarrowCopy, nullptr);
    op(s);
    EXPECT_EQ(s.NarrowCopy, nullptr) << name;
  }
}

TEST(BstrString, ToMultiByteAndGetAnsi) {
  CBstrString null;
  // Starts at a value no call here returns, so the 0 below proves that the length is written for a
  // null string too.
  int len = 99;
  const char* text = null.ToMultiByte(0, &len);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(len, 0);
  EXPECT_EQ(null.NarrowCopy, nullptr);
  EXPECT_STREQ(null.GetAnsi(), "");
  EXPECT_EQ(null.NarrowCopy, nullptr);
  CBstrString empty(u"");
  EXPECT_STREQ(empty.ToMultiByte(1, &len), "");
  EXPECT_EQ(empty.NarrowCopy, nullptr);

  // A byte that is no UTF-8 survives the ANSI page; strict UTF-8 replaces it.
  CBstrString s;
  // The literal is split because the b would otherwise be read as another hex digit of the escape.
  s.SetMultiByte(0, "a\xFF" "b", 3);
  EXPECT_EQ(s.Length(), 3u);
  // The unit that stands for byte FF has no UTF-8 form and goes out as U+FFFD, three bytes: 1 + 3
  // + 1 = 5.
  const char* utf8 = s.ToMultiByte(1, &len);
  EXPECT_STREQ(utf8, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(len, 5);
  EXPECT_EQ(s.GetAnsi(), utf8);  // the copy held is returned, whatever its page
  EXPECT_STREQ(s.ToAnsi(), "a\xFF" "b");
  EXPECT_STREQ(s.GetAnsi(), "a\xFF" "b");

  // With the flag set the input is decoded strictly.
  s.SetMultiByte(1, "a\xFF", 2);
  EXPECT_EQ(Value(s), u"a\uFFFD");
}

TEST(BstrString, SetMultiByteKeepsArbitraryBytes) {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  // Adds an embedded zero and a UTF-8 lead byte with nothing after it, for 257 bytes in all.
  bytes += std::string("\0\xC3", 2);
  CBstrString s;
  s.SetMultiByte(0, bytes.data(), bytes.size());
  int len = 0;
  const char* back = s.ToMultiByte(0, &len);
  EXPECT_EQ(std::string(back, static_cast<size_t>(len)), bytes);

  s.SetMultiByte(0, "abc", 0);
  ASSERT_NE(s.Bstr, nullptr);
  EXPECT_EQ(s.Length(), 0u);
  // A null pointer gives an empty string here, unlike the constructors, which leave Bstr null.
  s.SetMultiByte(1, nullptr);
  ASSERT_NE(s.Bstr, nullptr);
  EXPECT_EQ(s.Length(), 0u);
}

TEST(BstrString, CaseFoldingThroughTheAnsiPage) {
  struct Case {
    const char16_t* in;
    const char16_t* lower;
    const char16_t* upper;
  } cases[] = {
      {u"Hello World", u"hello world", u"HELLO WORLD"},
      {u"\u00C0\u00D7\u00DE\u00FF", u"\u00E0\u00D7\u00FE\u00FF", u"\u00C0\u00D7\u00DE\u00FF"},
      {u"\u212Ak\u0391", u"\u212Ak\u0391", u"\u212AK\u0391"},  // Kelvin sign and Greek stay
      {u"a\xDCFFZ", u"a\xDCFFz", u"A\xDCFFZ"},                 // an escaped byte survives
  };
  for (const auto& c : cases) {
    CBstrString lower(c.in), upper(c.in);
    lower.ToLower();
    upper.ToUpper();
    EXPECT_EQ(Value(lower), c.lower);
    EXPECT_EQ(Value(upper), c.upper);
  }
  CBstrString null;
  null.ToLower();
  EXPECT_EQ(null.Bstr, nullptr);
}

TEST(BstrString, EqualityAppendAndOwnership) {
  CBstrString a(u"abc"), b(u"abc"), upper(u"ABC"), null, empty(u"");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == upper);
  EXPECT_TRUE(null == empty);
  EXPECT_TRUE(a == u"abc");
  EXPECT_FALSE(a == u"ab");
  EXPECT_TRUE(null == static_cast<const OLECHAR*>(nullptr));

  // Appending nothing must keep the very same allocation, so the pointer is compared and not just
  // the text.
  BSTR before = a.Bstr;
  a += null;
  a += static_cast<const OLECHAR*>(nullptr);
  EXPECT_EQ(a.Bstr, before);
  // Source and target are one string: its old text has to stay readable until the joined one is
  // built.
  a += a;
  EXPECT_EQ(Value(a), u"abcabc");
  null += u"x";
  EXPECT_EQ(Value(null), u"x");

  BSTR own = a.Bstr;
  a.Attach(own);  // the same BSTR is kept, not freed
  EXPECT_EQ(Value(a), u"abcabc");
  BSTR taken = a.Detach();
  EXPECT_EQ(a.Bstr, nullptr);
  SysFreeString(taken);

  CBstrString received(u"old");
  *received.Receive() = SysAllocString(u"filled");
  EXPECT_EQ(Value(received), u"filled");

  CBstrString moved(std::move(b));
  EXPECT_EQ(Value(moved), u"abc");
  EXPECT_EQ(b.Bstr, nullptr);
}
