// The error table and the reporting of an error number as HRESULT plus the
// thread's error information.

#include <gtest/gtest.h>

#include <string>

#include "PrivateRegistry.h"
#include "common/ErrorTable.h"
#include "rynwebserver_i.h"

// Checks two stages of error handling: a number is looked up in a table of texts, and
// ryn::ReportError turns a number into an HRESULT while leaving an error object on the calling
// thread. GetErrorInfo takes that object off the thread and hands its reference to the caller, so
// each report that is inspected needs its own GetErrorInfo and Release. The source text depends on
// registry content, so the report tests start from a PrivateRegistry, and the one that expects a
// source calls DllRegisterServer first.
extern "C" HRESULT DllRegisterServer();

namespace {

// Takes the length from the BSTR itself, so embedded zeros survive; a null BSTR reads as an empty
// string.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

TEST(ErrorTable, TextsByNumber) {
  const struct {
    LONG n;
    const char* text;
  } cases[] = {
      {30004, "Invalid object type. It should be ICertificate."},
      {0, "No error."},
      {10065, "Remote host is currently unreachable. "},  // with its trailing blank
      {10035, "Resource temporary unavailable."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {30015, "Only available inside UserAuthenticate event for NTLM authentication."},
      {50001, "Unrecognized Error."},
      {-1, "Unrecognized Error."},
      {39000, "Unrecognized Error."},
  };
  // Numbers without a text of their own, such as 39000, get the same text as the marker row, not a
  // null pointer.
  for (const auto& c : cases) EXPECT_STREQ(GetErrorText(c.n), c.text) << c.n;
  // The table ends with its marker row.
  const ErrorTextEntry* e = g_ErrorTexts;
  while (e->number != -1) ++e;
  EXPECT_STREQ(e->text, "Unrecognized Error.");
}

TEST(ErrorReport, NumberBecomesControlHresult) {
  PrivateRegistry reg;  // nothing registered
  const struct {
    LONG n;
    uint32_t hr;
  } cases[] = {{30004, 0x800A7534}, {10022, 0x800A2726}, {30003, 0x800A7533}};
  // The high half is 0x800A, a failure of the control facility, and the low half is the number:
  // 30004 is 0x7534, which gives 0x800A7534.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(ryn::ReportError(CLSID_WebHeader, c.n)), c.hr) << c.n;

  // Not registered: the error has no source.
  IErrorInfo* ei = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
  // Starts non-null so that the null check below proves GetSource wrote to its out parameter.
  BSTR source = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(ei->GetSource(&source), S_OK);
  EXPECT_EQ(source, nullptr);
  ei->Release();
}

TEST(ErrorReport, ErrorInformationNamesTheRaisingClass) {
  PrivateRegistry reg;
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(ryn::ReportError(CLSID_rynWebServerCom, 30004)), 0x800A7534u);

  IErrorInfo* ei = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
  BSTR description = nullptr, source = nullptr, help = reinterpret_cast<BSTR>(1);
  GUID guid{};
  DWORD context = 1;
  EXPECT_EQ(ei->GetDescription(&description), S_OK);
  EXPECT_EQ(Text(description), u"Invalid object type. It should be ICertificate.");
  EXPECT_EQ(ei->GetSource(&source), S_OK);
  EXPECT_EQ(Text(source), u"Tarvolex.rynWebServerCom.1");
  EXPECT_EQ(ei->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, CLSID_rynWebServerCom);
  EXPECT_EQ(ei->GetHelpFile(&help), S_OK);
  EXPECT_EQ(help, nullptr);
  EXPECT_EQ(ei->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);
  // The getters pass ownership of their strings to the caller; source must be freed here because
  // it is reused below.
  SysFreeString(description);
  SysFreeString(source);
  ei->Release();

  // The ISAPI classes name a source of their own.
  ryn::ReportError(CLSID_ISAPIExtensions, 30010);
  ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
  EXPECT_EQ(ei->GetSource(&source), S_OK);
  EXPECT_EQ(Text(source), u"Tarvolex.ISAPIExtensions.2");
  SysFreeString(source);
  ei->Release();
}

}  // namespace
