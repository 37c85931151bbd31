// The server callbacks through a started server, in each threading mode:
// the calls fixture does what its query asks and writes what it got, curl
// reads the answer.
#include "tests/integration/isapi/IsapiHarness.h"

using namespace isapitest;

namespace {

// Every test gets a fresh fixture and so its own started server, with the calls library answering
// each path that begins with /calls. That covers /calls/script too, since routes match by prefix.
class IsapiCallbacks : public IsapiServerTest {
 protected:
  void SetUp() override {
    // The base comes first: Load needs the started server to reach its collection.
    IsapiServerTest::SetUp();
    Load("/calls", kCalls);
  }
  // The body of /calls?STEPS.
  std::string Run(const std::string& steps) { return Get("/calls?" + steps).body; }
};

TEST_P(IsapiCallbacks, BinaryBodyEchoedThroughSmallReads) {
  std::string binary(100 * 1024, '\0');
  // 131 is odd, so each 256-byte block holds every byte value once, and i / 256 shifts each block
  // by one: byte 0 is 0, byte 256 is 1. Lost or swapped neighbouring blocks therefore show.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + i / 256) % 256);
  TempFolder files;
  const std::string upload = files.Write("upload.bin", binary);
  // The explicit type replaces the form type curl sends with --data-binary, which itself leaves
  // line ends and zero bytes as they are.
  const Answer a = Get("/calls?echo", {"--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), binary.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing 100 KB of binary.
  EXPECT_TRUE(a.body == binary);
  EXPECT_TRUE(a.Has("Content-Length: " + std::to_string(binary.size()))) << a.head;

  // Zero, CR and LF are among the 256 values, so output cut at a null or translated as text would
  // differ.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  EXPECT_TRUE(Run("binary") == all);
  // Output past what stays in memory goes through the run's file, in order.
  const size_t big = 3 * 1024 * 1024 + 5;
  std::string pattern(big, '\0');
  // 251 is prime, so the pattern never lines up with power-of-two buffers: a lost 4096-byte piece
  // would shift what follows by 80 and fail the comparison.
  for (size_t i = 0; i < big; ++i) pattern[i] = static_cast<char>(i % 251);
  const Answer a3 = Get("/calls?fill:" + std::to_string(big));
  EXPECT_EQ(a3.body.size(), big);
  EXPECT_TRUE(a3.body == pattern);
}

TEST_P(IsapiCallbacks, StatusAndHeadersFromTheSupportFunction) {
  // Both steps must give the same answer, down to the reason phrase; rfind from position 0 tests
  // that the head starts with it.
  for (const char* step : {"status", "status-ex"}) {
    const Answer a = Get(std::string("/calls?") + step);
    EXPECT_EQ(a.status, 404) << step;
    EXPECT_EQ(a.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << a.head;
    EXPECT_TRUE(a.Has("Content-Type: text/html")) << a.head;
    EXPECT_EQ(a.body, "not found") << step;
  }
  for (const char* step : {"redirect:/elsewhere", "send-url:/elsewhere"}) {
    const Answer a = Get(std::string("/calls?") + step);
    EXPECT_EQ(a.status, 301) << step;
    EXPECT_TRUE(a.Has("Location: /elsewhere")) << a.head;
    // The redirect does not discard the body: the fixture's own line about the call, with its
    // result, error and size, still arrives.
    EXPECT_EQ(a.body, std::string(step) + " -> 1 0 0\n");
  }
}

TEST_P(IsapiCallbacks, ServerVariablesAndTheSizeRule) {
  std::string server;
  server_->OnServerThread([&](IrynWebServerCom* s) {
    CBstrString text;
    s->get_ServerName(text.Receive());
    server = Narrow(text);
  });
  const std::string n = std::to_string(server.size());
  // Sizes count the terminating null. For a name of 9 characters n is 9 and n1 is 10: a buffer of
  // 10 succeeds, one of 9 fails with 122 and reports the 10 it needs.
  const std::string n1 = std::to_string(server.size() + 1);
  // Names match in either case. An unknown variable reads as an empty string of size 1, so 8 bytes
  // suffice and 0 do not. The query string is the step itself, 19 characters, hence size 20.
  struct Case {
    std::string step, line;
  } cases[] = {
      {"var:server_name:64", "var:server_name:64 -> 1 0 " + n1 + " " + server},
      {"var:SERVER_NAME:" + n1, "var:SERVER_NAME:" + n1 + " -> 1 0 " + n1 + " " + server},
      {"var:SERVER_NAME:" + n, "var:SERVER_NAME:" + n + " -> 0 122 " + n1},
      {"var:SERVER_NAME:ask", "var:SERVER_NAME:ask -> 0 122 " + n1},
      {"var:NO_SUCH_VARIABLE:8", "var:NO_SUCH_VARIABLE:8 -> 1 0 1 "},
      {"var:NO_SUCH_VARIABLE:0", "var:NO_SUCH_VARIABLE:0 -> 0 122 1"},
      {"var:query_string:64", "var:query_string:64 -> 1 0 " +
                                  std::to_string(std::string("var:query_string:64").size() + 1) +
                                  " var:query_string:64"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.step), c.line + "\n") << c.step;

  // An empty "Accept:" makes curl leave that header out, so just the two given here remain and the
  // value can be compared whole: 14 + 20 characters and the null give 35.
  const std::string allHttp =
      Get("/calls?var:ALL_HTTP:4096", {"-H", "Host: a", "-H", "User-Agent: b", "-H", "Accept:"}).body;
  EXPECT_EQ(allHttp, "var:ALL_HTTP:4096 -> 1 0 " + std::to_string(std::string("HTTP_HOST: a\r\nHTTP_USER_AGENT: b\r\n").size() + 1) +
                         " HTTP_HOST: a\r\nHTTP_USER_AGENT: b\r\n\n");
  const std::string withDash =
      Get("/calls?var:all_http:4096", {"-H", "Host: a", "-H", "User-Agent:", "-H", "Accept:", "-H", "X-Y: z"}).body;
  // The dash of X-Y becomes an underscore behind the HTTP_ prefix.
  EXPECT_NE(withDash.find("HTTP_X_Y: z\r\n"), std::string::npos) << withDash;
  const std::string raw =
      Get("/calls?var:ALL_RAW:4096", {"-H", "Host: a", "-H", "User-Agent: b", "-H", "Accept:"}).body;
  // ALL_RAW keeps the names as sent. The leading space and the closing line feed pin both ends of
  // the value, so an extra header would fail the search.
  EXPECT_NE(raw.find(" Host: a\r\nUser-Agent: b\r\n\n"), std::string::npos) << raw;
}

TEST_P(IsapiCallbacks, SupportRequests) {
  const std::string root = server_->Root().Path;
  const std::string path = root + "/docs/a.txt";
  const std::string size = std::to_string(path.size() + 1);
  // The parent steps of /../../etc/passwd stop at the document root: the result is the root plus
  // 11 characters and the null, hence the 12. The refused codes differ in their error, 50 for
  // three of them and 87 for 9999.
  struct Case {
    std::string step, line;
  } cases[] = {
      {"map:/docs/a.txt:8", "map:/docs/a.txt:8 -> 0 122 " + size},
      {"map:/docs/a.txt:" + size, "map:/docs/a.txt:" + size + " -> 1 0 " + size + " " + path},
      {"map:/../../etc/passwd:512", "map:/../../etc/passwd:512 -> 1 0 " + std::to_string(root.size() + 12) + " " +
                                         root + "/etc/passwd"},
      {"mapex:/docs/a.txt", "mapex:/docs/a.txt -> 1 0 0 " + path + " flags=1 rest=untouched"},
      // A path that does not fit the field: nothing is written.
      {"mapex:/" + std::string(300, 'x'), "mapex:/" + std::string(300, 'x') + " -> 0 122 0 untouched"},
      {"code:1003", "code:1003 -> 0 50 0"},
      {"code:1006", "code:1006 -> 0 50 0"},
      {"code:1008", "code:1008 -> 0 50 0"},
      {"code:4", "code:4 -> 1 0 0"},
      {"code:9999", "code:9999 -> 0 87 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.step), c.line + "\n") << c.step;
}

TEST_P(IsapiCallbacks, NullPointersAndForeignConnIdsAreRefused) {
  // Only the write of 0 bytes succeeds; every other call fails with 87. That the whole list
  // arrives also shows the run can still write after each refusal.
  EXPECT_EQ(Run("guards"),
            "GetServerVariable(null name) -> 0 87 16\n"
            "GetServerVariable(null size) -> 0 87 0\n"
            "WriteClient(null data) -> 0 87 5\n"
            "WriteClient(0 bytes) -> 1 0 0\n"
            "WriteClient(null count) -> 0 87 0\n"
            "ReadClient(null buffer) -> 0 87 4\n"
            "support 1(null buffer) -> 0 87 0\n"
            "support 2(null buffer) -> 0 87 0\n"
            "support 3(null buffer) -> 0 87 0\n"
            "support 1001(null buffer) -> 0 87 0\n"
            "support 1016(null buffer) -> 0 87 0\n"
            "support 1012(null info) -> 0 87 0\n"
            "support 1001(null size) -> 0 87 0\n"
            "WriteClient(other ConnID) -> 0 87 4\n");
}

TEST_P(IsapiCallbacks, TheControlBlock) {
  // The 5 posted bytes count in total but not in available: the extension gets none of the body
  // with the block and has to read it through the callback.
  EXPECT_EQ(Get("/calls/script?block", {"--data-binary", "12345", "-H", "Content-Type: text/x-test"}).body,
            "cbSize=192 version=0 status=200 log=zero method=POST query=block info=/calls/script translated=" +
                server_->Root().Path + "/calls/script total=5 available=0 data=empty type=text/x-test\n");
  // Without a Content-Type header the type is a null pointer, not an empty string.
  EXPECT_EQ(Get("/calls?block").body, "cbSize=192 version=0 status=200 log=zero method=GET query=block info=/calls "
                                      "translated=" + server_->Root().Path + "/calls total=0 available=0 data=empty "
                                      "type=<null>\n");
}

TEST_P(IsapiCallbacks, FiltersAndLibrariesThatAreBoth) {
  Load("/filter", kFilter);
  Load("/both", kBoth);
  // Drops what loading logged, so the exact comparisons below see the request alone.
  log_.Clear();
  const Answer filter = Get("/filter");
  EXPECT_EQ(filter.status, 200);
  EXPECT_EQ(filter.body, "");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"isapi_test_filter: HttpFilterProc 0x400 null",
                                                    "isapi_test_filter: context 72 0x70000 secure=0 callbacks 0 0 0 "
                                                    "null 0"}));
  log_.Clear();
  // A library with both entry points runs as an extension; a call to its filter entry would add a
  // second log line.
  const Answer both = Get("/both");
  EXPECT_EQ(both.body, "Hello from the test extension\r\n");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"isapi_test_both: HttpExtensionProc"}));
}

TEST_P(IsapiCallbacks, OneConnectionRunsOneRequestAfterAnother) {
  TempFolder out;
  // curl expands the braces into three requests in this order and puts the matched word in place
  // of #1, which gives each answer its own file.
  harness::Command r = harness::Run({"curl", "-sS", "--max-time", "60", "-o", out.Path + "/#1.out", "-w", "%{http_code} ",
                                     Url(*server_, "/calls?{binary,status,block}")},
                                    "", 90);
  EXPECT_EQ(r.Output, "200 404 200 ");
  EXPECT_EQ(ReadText(out.Path + "/status.out"), "not found");
  EXPECT_EQ(ReadText(out.Path + "/binary.out").size(), 256u);
  ASSERT_TRUE(server_->WaitForUsers(0));
}

// Each test above runs once per threading mode, with the mode in its name.
INSTANTIATE_TEST_SUITE_P(Modes, IsapiCallbacks, ::testing::Values(NoThreads, FullThreads, SafeThreads), ModeLabel);

}  // namespace
