/*
 * Checks the VARIANT enumerator: how Next, Skip, Reset and Clone move or copy the position, and
 * who owns the elements. Plain numbers make the position visible, while an object element and the
 * module lock count show when the last reference goes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TestObjects.h"

namespace {

// VT_I4 values own nothing, so they can be copied as plain structures and need no VariantClear.
std::vector<VARIANT> Longs(std::initializer_list<LONG> values) {
  std::vector<VARIANT> out;
  for (LONG l : values) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = l;
    out.push_back(v);
  }
  return out;
}

TEST(EnumVariant, NextSkipResetClone) {
  ryn::ComPtr<IEnumVARIANT> en;
  ASSERT_EQ(ryn::CreateVariantEnumerator(Longs({10, 20, 30}), &en), S_OK);
  VARIANT out[4];
  ULONG got = 99;
  EXPECT_EQ(en->Next(0, out, &got), E_INVALIDARG);
  EXPECT_EQ(got, 0u);

  ASSERT_EQ(en->Next(1, out, &got), S_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0].vt, VT_I4);
  EXPECT_EQ(out[0].lVal, 10);

  ryn::ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(en->Clone(&clone), S_OK);  // at the same position
  // The clone reads 20 without moving the original, which still stands after 10. The Skip below
  // therefore passes 20 and leaves only 30.
  ASSERT_EQ(clone->Next(1, out, nullptr), S_OK);
  EXPECT_EQ(out[0].lVal, 20);

  EXPECT_EQ(en->Skip(1), S_OK);
  EXPECT_EQ(en->Next(4, out, &got), S_FALSE);  // fewer remain than asked
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(out[0].lVal, 30);
  EXPECT_EQ(en->Next(1, out, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(en->Skip(1), S_FALSE);

  EXPECT_EQ(en->Reset(), S_OK);
  // Skipping past the end still moves there, so a second Reset is needed before all three can be
  // read.
  EXPECT_EQ(en->Skip(5), S_FALSE);
  EXPECT_EQ(en->Reset(), S_OK);
  ASSERT_EQ(en->Next(3, out, &got), S_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out[2].lVal, 30);
}

TEST(EnumVariant, SnapshotHoldsObjectsUntilLastClone) {
  IFoo* foo = nullptr;
  ASSERT_EQ(ryn::Creator<CFoo>::CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_DISPATCH;
  item.pdispVal = foo;  // holds the reference CreateInstance gave

  ryn::ComPtr<IEnumVARIANT> en;
  ASSERT_EQ(ryn::CreateVariantEnumeratorCopy(&item, 1, &en), S_OK);
  VariantClear(&item);  // the snapshot has its own reference
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 1);

  ryn::ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(en->Clone(&clone), S_OK);
  // The clone must now keep the element alive by itself. From here on foo serves only for
  // comparing addresses.
  en = nullptr;
  VARIANT out;
  ASSERT_EQ(clone->Next(1, &out, nullptr), S_OK);  // a copy with its own reference
  ASSERT_EQ(out.vt, VT_DISPATCH);
  EXPECT_EQ(static_cast<void*>(out.pdispVal), static_cast<void*>(foo));
  VariantClear(&out);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 1);
  clone = nullptr;
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

}  // namespace
