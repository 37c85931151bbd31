// Credential masking of the debug trace, also across block boundaries, and
// the trace file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "rynplat/com.h"
#include "server/DebugTrace.h"
#include "server/rynWebServerCom.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

std::string Masked(const std::string& input) {
  CDebugTraceMask mask;
  std::string out = input;
  mask.Apply(out.data(), out.size());
  return out;
}

struct MaskCase {
  const char* input;
  const char* expected;
};

TEST(DebugTraceMask, MasksCredentialsAndNothingElse) {
  const MaskCase cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization:*******************\r\nHost: a\r\n\r\n"},
      {"aUtHoRiZaTiOn: x\n", "aUtHoRiZaTiOn:**\n"},
      // Blanks before the colon are no part of the name, however many.
      {"Proxy-Authorization      : Digest a\n", "Proxy-Authorization      :*********\n"},
      {"Proxy-Authorization: Basic Zm9v\r\n", "Proxy-Authorization:***********\r\n"},
      {"Cookie: a=1; RAZUVUZOZIZE=313233; b=2\r\n", "Cookie: a=1; RAZUVUZOZIZE=******; b=2\r\n"},
      {"Set-Cookie: RAZUVUZOZIZE=3132 path=/\r\n", "Set-Cookie: RAZUVUZOZIZE=**** path=/\r\n"},
      {"Cookie: RAZUVUZOZIZE=1;RAZUVUZOZIZE=22\n", "Cookie: RAZUVUZOZIZE=*;RAZUVUZOZIZE=**\n"},
      // The cookie name is case-sensitive, as the engine reads it.
      {"Cookie: razuvuzozize=3132\r\n", "Cookie: razuvuzozize=3132\r\n"},
      // Only in cookie lines, and only header names, not values.
      {"X-Note: RAZUVUZOZIZE=3132\r\nX-Authorization: a\r\n", "X-Note: RAZUVUZOZIZE=3132\r\nX-Authorization: a\r\n"},
      {"Referer: http://h/Authorization: x\r\n", "Referer: http://h/Authorization: x\r\n"},
      // A folded line continues the secret.
      {"Authorization: a\r\n  b\r\nHost: h\r\n", "Authorization:**\r\n***\r\nHost: h\r\n"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(Masked(c.input), c.expected) << c.input;
}

TEST(DebugTraceMask, SplitAnywhereGivesTheSameResult) {
  const std::string input =
      "POST /x HTTP/1.1\r\nAuthorization: NTLM TlRMTVNTUAABAAAA\r\nCookie: z=1; RAZUVUZOZIZE=3435363738\r\n"
      "Content-Length: 3\r\n\r\nabc";
  const std::string whole = Masked(input);
  ASSERT_EQ(whole.find("TlRM"), std::string::npos);
  ASSERT_EQ(whole.find("3435"), std::string::npos);
  for (size_t split = 0; split <= input.size(); ++split) {
    CDebugTraceMask mask;
    std::string a = input.substr(0, split), b = input.substr(split);
    mask.Apply(a.data(), a.size());
    mask.Apply(b.data(), b.size());
    EXPECT_EQ(a + b, whole) << "split at " << split;
  }
}

TEST(DebugTraceMask, TracingThatStartsMidStreamMasksItsFirstLine) {
  // The trace was switched on while an Authorization line was arriving.
  CDebugTraceMask mask;
  std::string seen = "GET / HTTP/1.1\r\n";
  mask.Apply(seen.data(), seen.size());
  mask.Missed();  // "Authorization: Basic dXNl" went by untraced
  std::string rest = "cjpwdw==\r\nHost: a\r\n";
  mask.Apply(rest.data(), rest.size());
  EXPECT_EQ(rest, "********\r\nHost: a\r\n");
}

HRESULT MakeServer(CrynWebServerCom** server) {
  IClassFactory* factory = nullptr;
  HRESULT hr = DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  IrynWebServerCom* itf = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&itf));
  factory->Release();
  *server = static_cast<CrynWebServerCom*>(itf);
  return hr;
}

TEST(DebugTraceFile, AppendsMaskedBlocksOwnerOnly) {
  char dir[] = "/tmp/rynwtraceXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace.log";
  CrynWebServerCom* server = nullptr;
  ASSERT_EQ(MakeServer(&server), S_OK);
  CBstrString name(path.c_str());
  ASSERT_EQ(server->put_DebugFile(name), S_OK);
  EXPECT_TRUE(server->HasDebugFile());

  // The received direction of one connection, the value split across calls.
  CDebugTraceMask received, sent;
  const std::string one = "GET / HTTP/1.1\r\nAuthoriza", two = "tion: Basic c2VjcmV0\r\n\r\n";
  server->WriteDebugFile(received, one.data(), static_cast<int>(one.size()));
  server->WriteDebugFile(received, two.data(), static_cast<int>(two.size()));
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  server->WriteDebugFile(sent, reply.data(), static_cast<int>(reply.size()));

  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "GET / HTTP/1.1\r\nAuthorization:***************\r\n\r\nHTTP/1.1 200 OK\r\n\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file in a missing folder: nothing is written and nothing fails.
  CBstrString missing((std::string(dir) + "/no/such/trace.log").c_str());
  server->put_DebugFile(missing);
  server->WriteDebugFile(sent, reply.data(), static_cast<int>(reply.size()));

  server->ReleaseObject();
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
