/*
 * Checks the per-thread COM error object and the text form of GUIDs. SetDescription and
 * ReportErrorText both leave an error object on the calling thread, and GetErrorInfo takes it away
 * again, so each one can be read only once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "TestObjects.h"

namespace {

// Takes the length from the BSTR, so embedded zeros are kept, and turns null into an empty string.
// The caller still has to free the BSTR.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Sets error information with a description on the calling thread.
void SetDescription(const char16_t* text) {
  ICreateErrorInfo* cei = nullptr;
  ASSERT_EQ(CreateErrorInfo(&cei), S_OK);
  cei->SetDescription(const_cast<LPOLESTR>(text));
  IErrorInfo* ei = nullptr;
  ASSERT_EQ(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei)), S_OK);
  cei->Release();
  // The thread's slot takes its own reference, so the local one is released afterwards.
  EXPECT_EQ(SetErrorInfo(0, ei), S_OK);
  ei->Release();
}

TEST(ErrorInfo, PerThreadAndHandedOverOnce) {
  SetDescription(u"first");
  std::thread other([] {
    IErrorInfo* ei = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &ei), S_FALSE);  // nothing set on this thread
    EXPECT_EQ(ei, nullptr);
    SetDescription(u"left behind");  // released when the thread ends
  });
  // Joining first proves that the description set by the other thread did not replace "first" on
  // this one.
  other.join();

  IErrorInfo* ei = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
  ASSERT_NE(ei, nullptr);
  BSTR d = nullptr;
  EXPECT_EQ(ei->GetDescription(&d), S_OK);
  EXPECT_EQ(Text(d), u"first");
  SysFreeString(d);
  ei->Release();
  EXPECT_EQ(GetErrorInfo(0, &ei), S_FALSE);  // taken: the thread has none now

  SetDescription(u"cleared");
  EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(GetErrorInfo(0, &ei), S_FALSE);
}

TEST(ErrorInfo, ReportErrorTextFillsEveryField) {
  // No registry entry for the class: no source.
  ::setenv("RYN_REGISTRY_FILE", (::testing::TempDir() + "errorinfo-empty-registry").c_str(), 1);
  const HRESULT hr = MakeControlError(30004);
  // Returns the code it was given, so a caller can report and return in one step. In the text, C3
  // A9 decodes to U+00E9, while the lone FF becomes 0xDC80 + 0x7F = 0xDCFF.
  EXPECT_EQ(ryn::ReportErrorText(CLSID_Foo, hr, "caf\xC3\xA9 \xFF"), hr);
  ::unsetenv("RYN_REGISTRY_FILE");

  IErrorInfo* ei = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
  // The non-null and non-zero start values show that the getters really write null and 0.
  BSTR d = nullptr, s = reinterpret_cast<BSTR>(1), h = reinterpret_cast<BSTR>(1);
  GUID g{};
  DWORD ctx = 7;
  EXPECT_EQ(ei->GetDescription(&d), S_OK);
  // UTF-8 decoded; a byte that is not UTF-8 kept as its escape.
  EXPECT_EQ(Text(d), std::u16string(u"caf\u00E9 ") + char16_t(0xDC80 + 0x7F));
  EXPECT_EQ(ei->GetSource(&s), S_OK);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(ei->GetHelpFile(&h), S_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ei->GetHelpContext(&ctx), S_OK);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(ei->GetGUID(&g), S_OK);
  EXPECT_EQ(g, CLSID_Foo);
  SysFreeString(d);
  ei->Release();
}

TEST(GuidText, RoundTripAndRejects) {
  OLECHAR buf[39];
  // The text has 32 digits, 4 hyphens and 2 braces, which with the terminator makes 39. A buffer
  // of 38 yields 0.
  ASSERT_EQ(StringFromGUID2(CLSID_Foo, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{5E2C1D12-0D1A-4B7E-9A31-112233445566}");
  EXPECT_EQ(StringFromGUID2(CLSID_Foo, buf, 38), 0);
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(u"{5e2c1d12-0d1a-4b7e-9a31-112233445566}", &back), S_OK);
  EXPECT_EQ(back, CLSID_Foo);
  // Each text breaks one rule, among them the braces, a digit too few or too many, the separator
  // and a digit that is not hexadecimal.
  for (const char16_t* bad : {u"5E2C1D12-0D1A-4B7E-9A31-112233445566", u"{5E2C1D12-0D1A-4B7E-9A31-11223344556}",
                              u"{5E2C1D12-0D1A-4B7E-9A31-1122334455660}", u"{5E2C1D12+0D1A-4B7E-9A31-112233445566}",
                              u"{5E2C1D12-0D1A-4B7E-9A31-11223344556G}", u""})
    EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

}  // namespace
