/*
 * Checks the BSTR allocation, resizing and comparison functions, including the memory layout they
 * promise. Strings carry a byte length in front of the text and a terminator behind it, and null
 * counts as an empty string throughout. The tests free what they allocate.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "rynplat/oleauto.h"

TEST(Bstr, AllocStringStopsAtFirstNulAndKeepsPrefix) {
  const OLECHAR text[] = {u'a', u'b', 0, u'c', 0};
  BSTR b = SysAllocString(text);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 2u);
  EXPECT_EQ(SysStringByteLen(b), 4u);
  // The four bytes before the text hold its length in bytes without the terminator: two code units
  // make 4.
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 4u);
  EXPECT_EQ(b[2], 0);
  SysFreeString(b);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Bstr, LenVariantsKeepEmbeddedNulsAndTerminate) {
  const OLECHAR text[] = {u'a', 0, u'c'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'c');
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);

  // Odd byte length: the text is still terminated by a whole 0 code unit.
  BSTR odd = SysAllocStringByteLen("x\0y", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(std::memcmp(odd, "x\0y\0\0", 5), 0);
  EXPECT_EQ(odd[2], 0);  // the unit after the odd byte lies inside the block
  SysFreeString(odd);

  BSTR zeros = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(zeros, nullptr);
  // The fifth unit is the terminator.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zeros[i], 0);
  SysFreeString(zeros);
}

TEST(Bstr, NullIsEmptyEverywhereAndHugeRequestsFail) {
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  // 0x7FFFFFFF units take 0xFFFFFFFE bytes, so adding the prefix and terminator would overflow 32
  // bits.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, ReAllocFromOwnText) {
  BSTR b = SysAllocString(u"hello");
  // The source lies inside the string being replaced, so the new text must be copied before the
  // old block is freed.
  ASSERT_TRUE(SysReAllocString(&b, b + 1));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"ello");
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"el");
  // A null source succeeds and leaves null, whereas a null target fails.
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, VarBstrCmpIsExactAndNullEqualsEmpty) {
  BSTR empty = SysAllocString(u"");
  BSTR a = SysAllocString(u"abc");
  BSTR upper = SysAllocString(u"ABC");
  BSTR ab = SysAllocString(u"ab");
  BSTR high = SysAllocString(u"\xFF21");  // compares as a code unit, above ASCII
  EXPECT_EQ(VarBstrCmp(nullptr, empty, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, nullptr, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, a, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  // Lowercase sorts after uppercase because plain code unit values are compared, 0x61 against
  // 0x41.
  EXPECT_EQ(VarBstrCmp(a, upper, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  EXPECT_EQ(VarBstrCmp(ab, a, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(high, a, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  EXPECT_EQ(VarBstrCmp(a, a, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  for (BSTR b : {empty, a, upper, ab, high}) SysFreeString(b);
}
