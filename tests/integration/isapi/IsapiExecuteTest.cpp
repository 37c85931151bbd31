// ISAPIExecute on a connection that no thread serves: the call runs inline,
// the worker runs the fixture extension for real, and the test takes the
// part of the connection's thread by completing the run once the worker is
// done.
#include <unistd.h>

#include "engine/WebUser.h"
#include "gateway/ISAPIExtensions.h"
#include "gateway/IsapiRun.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "tests/integration/isapi/IsapiHarness.h"
#include "tests/support/GatewayConnection.h"
#include "tests/support/Variants.h"

using namespace isapitest;

namespace {

constexpr HRESULT Error(LONG n) { return static_cast<HRESULT>(0x800A0000u | static_cast<uint32_t>(n)); }

// The connection of a request to /run/it?block, with the fixture log.
struct Connection : gatewaytest::GatewayConnection {
  Connection() {
    UseDocumentRoot(root.Path);
    NewRequest("/run/it?block");
  }
  ~Connection() { Close(); }

  using GatewayConnection::NewRequest;
  void NewRequest(const char* target) { NewRequest("GET", target); }

  // Loads a library into the server's collection.
  ryn::ComPtr<IISAPIExtension> Load(const std::string& library, const char16_t* name = nullptr) {
    ryn::ComPtr<IISAPIExtensions> all;
    EXPECT_EQ(server->get_ISAPI(&all), S_OK);
    VARIANT v = name ? Text(name) : Missing();
    ryn::ComPtr<IISAPIExtension> added;
    EXPECT_EQ(all->Add(CBstrString(library.c_str()), v, &added), S_OK);
    VariantClear(&v);
    return added;
  }
  HRESULT Execute(VARIANT which) {
    VARIANT missing = Missing();
    const HRESULT hr = Response()->ISAPIExecute(which, missing, missing);
    VariantClear(&which);
    return hr;
  }
  HRESULT Execute(IISAPIExtension* extension) {
    extension->AddRef();  // the VARIANT's own, cleared by Execute
    return Execute(Object(extension));
  }

  std::string Body() { return ReadText(Response()->Filename.ToAnsi()); }

  FixtureLog log;
  TempFolder root;
};

TEST(IsapiExecute, ArgumentsThatSelectNothing) {
  Connection c;
  struct Case {
    const char* what;
    VARIANT (*which)();
    HRESULT result;
  };
  // Each fails without a run, and leaves the response to manual delivery.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      c.NewRequest("/x");
      EXPECT_EQ(c.Execute(k.which()), k.result) << k.what;
      EXPECT_EQ(c.Response()->Delivery, Manual) << k.what;
      EXPECT_FALSE(c.Response()->IsapiThread) << k.what;
    }
  };
  // Nothing loaded yet: the server has no collection.
  check({
      {"a name", [] { return Text(u"calls"); }, Error(30012)},
      {"an index", [] { return I4(0); }, E_INVALIDARG},
  });

  ryn::ComPtr<IISAPIExtension> calls = c.Load(kCalls, u"Calls");
  ryn::ComPtr<IISAPIExtension> other = c.Load(kExtension, u"other");
  ryn::ComPtr<IISAPIExtension> loose = c.Load(kExtension);
  // A third entry that is not in the collection any more.
  ryn::ComPtr<IISAPIExtensions> all;
  c.server->get_ISAPI(&all);
  VARIANT third = I4(2);
  ASSERT_EQ(all->Remove(third), S_OK);
  check({
      {"an unknown name", [] { return Text(u"nothing"); }, Error(30012)},
      {"the name in other case", [] { return Text(u"calls"); }, Error(30012)},
      {"an empty name", [] { return Text(u""); }, Error(30012)},
      {"index 2 of two", [] { return I4(2); }, E_INVALIDARG},
      {"a negative index", [] { return I4(-1); }, E_INVALIDARG},
      {"a 16-bit index past the end",
       [] {
         VARIANT v;
         VariantInit(&v);
         v.vt = VT_I2;
         v.iVal = 5;
         return v;
       },
       E_INVALIDARG},
      {"VT_R8", [] { return R8(0); }, E_INVALIDARG},
  });
  c.NewRequest("/x");
  EXPECT_EQ(c.Execute(loose.Get()), Error(30012)) << "an object no longer in the collection";
  EXPECT_EQ(c.Response()->Delivery, Manual);

  // What does select: the exact name, an index, the object itself.
  c.NewRequest("/x?binary");
  EXPECT_EQ(c.Execute(Text(u"Calls")), S_OK);
  c.Complete();
  EXPECT_EQ(c.Body().size(), 256u);
  c.NewRequest("/x");
  EXPECT_EQ(c.Execute(I4(1)), S_OK);
  c.Complete();
  EXPECT_EQ(c.Body(), "Hello from the test extension\r\n");
  c.NewRequest("/x?binary");
  EXPECT_EQ(c.Execute(calls.Get()), S_OK);
  c.Complete();
  EXPECT_EQ(c.Body().size(), 256u);
  EXPECT_EQ(c.Response()->Delivery, Automatic);
}

TEST(IsapiExecute, BodyFilesOthersNamedAreNeverWritten) {
  Connection c;
  ryn::ComPtr<IISAPIExtension> calls = c.Load(kCalls);

  // No body file yet: a temporary one of the response's own.
  c.NewRequest("/x?binary");
  ASSERT_FALSE(c.Response()->FilenameSet);
  ASSERT_EQ(c.Execute(calls.Get()), S_OK);
  EXPECT_TRUE(c.Response()->BodyIsTemp);
  const std::string temporary = c.Response()->Filename.ToAnsi();
  c.Complete();
  EXPECT_EQ(ReadText(temporary).size(), 256u);

  // A document the default responder chose, a file the host named: both
  // stay as they were; the output goes to a new temporary file.
  const std::string document = c.root.Write("doc.html", "<html>document</html>");
  const std::string hosts = c.root.Write("host.txt", "the host's file");
  for (const std::string& file : {document, hosts}) {
    c.NewRequest("/x?binary");
    if (file == document)
      c.Response()->SetDocumentFilename(CBstrString(file.c_str()));
    else
      c.Response()->put_Filename(CBstrString(file.c_str()));
    ASSERT_EQ(c.Execute(calls.Get()), S_OK);
    EXPECT_EQ(c.Response()->Filename.ToAnsi(), file) << "kept until the output comes";
    c.Complete();
    EXPECT_NE(c.Response()->Filename.ToAnsi(), file);
    EXPECT_EQ(c.Body().size(), 256u);
  }
  EXPECT_EQ(ReadText(document), "<html>document</html>");
  EXPECT_EQ(ReadText(hosts), "the host's file");
}

TEST(IsapiExecute, BusyWhileRunningThenAcceptedAgain) {
  Connection c;
  ryn::ComPtr<IISAPIExtension> pending = c.Load(kPending);
  ryn::ComPtr<IISAPIExtension> calls = c.Load(kCalls);
  c.NewRequest("/x?never");
  ASSERT_EQ(c.Execute(pending.Get()), S_OK);
  EXPECT_EQ(c.Execute(calls.Get()), Error(30013));
  VARIANT missing = Missing();
  EXPECT_EQ(c.Response()->CGIExecute(CBstrString("/bin/true"), missing, missing), Error(30013));
  EXPECT_EQ(c.Response()->Delivery, Manual);
  ASSERT_TRUE(c.log.WaitFor("isapi_test_pending: HttpExtensionProc never"));
  c.StopRun();
  c.Complete();
  EXPECT_EQ(c.Response()->Delivery, Automatic);
  EXPECT_FALSE(c.Response()->IsapiThread);

  // The same response takes a new run of either kind.
  ASSERT_EQ(c.Execute(calls.Get()), S_OK);
  c.Complete();
  ASSERT_EQ(c.Response()->CGIExecute(CBstrString(CGI_FIXTURES "/empty.sh"), missing, missing), S_OK);
  c.Complete();
  EXPECT_EQ(c.Response()->Delivery, Automatic);
}

TEST(IsapiExecute, ControlBlockOfTheRequestAsReceived) {
  Connection c;
  ryn::ComPtr<IISAPIExtension> calls = c.Load(kCalls);
  struct Case {
    const char* length;  // the Content-Length header, or null for none
    const char* total;
  } cases[] = {{nullptr, "0"}, {"", "0"}, {" +12", "12"}, {"-5", "0"}, {"7x", "7"}, {"x7", "0"}, {"99999999999", "4294967295"}};
  for (const Case& k : cases) {
    c.NewRequest("/script/path?block");
    c.Request()->Method = "POST";
    if (k.length) c.Request()->Headers->AddSzA("Content-Length", k.length);
    c.Request()->Headers->AddSzA("Content-Type", "text/plain");
    VARIANT name = Text(u"/given/name");
    VARIANT missing = Missing();
    ASSERT_EQ(c.Response()->ISAPIExecute(Object(calls.Get()), name, missing), S_OK);
    VariantClear(&name);
    c.Complete();
    EXPECT_EQ(c.Body(), "cbSize=192 version=0 status=200 log=zero method=POST query=block info=/given/name translated=" +
                            c.root.Path + "/given/name total=" + k.total + " available=0 data=empty type=text/plain\n")
        << (k.length ? k.length : "no header");
  }
}

TEST(IsapiExecute, ResponsesWithoutAConnectionOrServer) {
  Connection c;
  ryn::ComPtr<IISAPIExtension> calls = c.Load(kCalls);
  // One the host made itself: no server, so no collection either.
  ryn::ComPtr<CWebResponse> own;
  {
    CWebResponse* r = nullptr;
    ASSERT_EQ(ryn::CreateObject(&r), S_OK);
    own = ryn::ComPtr<CWebResponse>::Attach(r);
  }
  VARIANT missing = Missing();
  EXPECT_EQ(own->ISAPIExecute(Object(calls.Get()), missing, missing), Error(30012));
  EXPECT_EQ(own->ISAPIExecute(I4(0), missing, missing), E_INVALIDARG);
  EXPECT_EQ(own->Delivery, Manual);
  // One kept after its connection let go of it.
  ryn::ComPtr<CWebResponse> kept(c.Response());
  c.NewRequest("/next");
  kept->DetachUser();
  EXPECT_EQ(kept->ISAPIExecute(Object(calls.Get()), missing, missing), E_FAIL);
  EXPECT_FALSE(kept->IsapiThread);
  EXPECT_FALSE(kept->IsapiRun);
}

}  // namespace
