// Real clients against a started server in each threading mode: curl (GET,
// HEAD, ranges, deflate, HTTP/1.0 with and without keep-alive, a posted
// body with and without Expect), Python's http.client (pipelining, requests
// split at every byte) and openssl s_client over TLS.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rynwebcert_i.h"
#include "tests/integration/http/HttpServer.h"
#include "tests/integration/http/TestCertificate.h"
#include "tests/integration/tls/TlsHarness.h"

using namespace httptest;

namespace {

// Runs each client as a separate process and checks its exit status, printed output and saved
// files against the files served and the events the host recorded. The fixture starts a new server
// for every test, and the helpers turn a command line into a harness::Command. The TLS fixture
// reuses that setup by filling in a configuration callback before the base SetUp creates the
// server. Tests that collect data in an event hook share it with the test thread under a mutex,
// and release that mutex before running a client.
const char kPython[] = "/usr/bin/python3";

// Read responses one after another off one connection with http.client:
// each response reads from the same buffered file, which it may not close.
const char kPythonReader[] = R"(
import http.client, socket, sys
class Shared:
    def __init__(self, f): self.f = f
    def __getattr__(self, name): return getattr(self.f, name)
    def close(self): pass
class Sock:
    def __init__(self, f): self.f = Shared(f)
    def makefile(self, *a, **k): return self.f
)";

// The script is appended to the reader source, so its imports and Sock are already defined. The
// port follows the -c text and therefore arrives as sys.argv[1].
harness::Command Python(const char* script, int port) {
  return harness::Run({kPython, "-c", std::string(kPythonReader) + script, std::to_string(port)}, "", 60);
}

// Text after the last newline is dropped: "a\nb" yields only "a". Output that matters must
// therefore end its line, as kWriteOut does.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0, at;
  while ((at = text.find('\n', from)) != std::string::npos) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return lines;
}

// The lines of curl's -w output ("code size connects") among its output.
std::vector<std::string> WriteOuts(const std::string& output) {
  std::vector<std::string> r;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. "W
  // 200 1000 1" becomes "200 1000 1".
  for (const std::string& line : Lines(output))
    if (line.rfind("W ", 0) == 0) r.push_back(line.substr(2));
  return r;
}
// The doubled backslash hands curl the two characters \n, which curl itself turns into a line end.
// num_connects counts the new connections a transfer opened, so 0 means it reused one.
const char kWriteOut[] = "W %{http_code} %{size_download} %{num_connects}\\n";

class Clients : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, configure_});
    ASSERT_EQ(server_->StartResult(), S_OK);
    const TempFolder& root = server_->Root();
    root.Write("doc.txt", Pattern(1000));
    std::string text;
    // The 500 lines differ only in a number from 0 to 16 and come to 19203 bytes, repetitive
    // enough for the compression test's size limit.
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i % 17) + " of a text that compresses well\n";
    root.Write("text.txt", text);
    // Each file names its own number, so a reply can be matched to the request it answers.
    for (int i = 0; i < 300; ++i) root.Write("p/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  void TearDown() override {
    // The server has to be gone before the count is read, as it may still hold references to the
    // host. The 1 that remains is the host's own.
    server_.reset();
    EXPECT_EQ(host_.refs.load(), 1u);
  }

  // Runs curl with the -w marker lines at the end of each transfer.
  harness::Command Curl(std::vector<std::string> args) {
    // -sS drops the progress meter but keeps error messages, which the tests print when a transfer
    // fails.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::Run(argv, "", 60);
  }
  // Saved files go to a folder apart from the server's root, so a client's output never lands
  // among the served files.
  std::string Out(const std::string& name) { return out_.Path + "/" + name; }

  EventHost host_;
  // Empty for the plain tests. A derived fixture must set it before calling this SetUp, which
  // passes it to the server's constructor.
  std::function<void(IrynWebServerCom*)> configure_;
  std::unique_ptr<HttpServer> server_;
  TempFolder out_;
};

TEST_P(Clients, CurlGetHeadRangesOnOneConnection) {
  const std::string doc = Url(*server_, "/doc.txt");
  const std::string body = Pattern(1000);
  // from and length give the expected slice of the 1000-byte body. "0-5000" is cut at the end of
  // the file, and "-500" means the last 500 bytes. "1000-" starts one past the last byte, 999, and
  // "600-100" runs backwards, so both expect 416.
  struct Case {
    const char* range;  // nullptr: a plain GET
    int status;
    size_t from, length;
  } const cases[] = {
      {nullptr, 200, 0, 1000},     {"0-499", 206, 0, 500},   {"500-", 206, 500, 500}, {"-500", 206, 500, 500},
      {"0-5000", 206, 0, 1000},    {"999-999", 206, 999, 1}, {"1000-", 416, 0, 0},    {"600-100", 416, 0, 0},
  };
  // The HEAD goes first in the same curl process, so its marker is outs[0] and that of case n is
  // outs[n + 1].
  std::vector<std::string> args{"-I", "-w", kWriteOut, "-o", Out("head"), doc};
  int n = 0;
  for (const Case& c : cases) {
    // --next starts a new set of options, so -sS, -w and -o have to be given again for each
    // transfer.
    args.insert(args.end(), {"--next", "-sS", "-w", kWriteOut, "-o", Out(std::to_string(n++))});
    if (c.range) args.insert(args.end(), {"-r", c.range});
    args.push_back(doc);
  }
  harness::Command r = Curl(args);
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::vector<std::string> outs = WriteOuts(r.Output);
  ASSERT_EQ(outs.size(), 1 + std::size(cases)) << r.Output;

  // HEAD: the headers a GET gets, no body; the connection carries on.
  EXPECT_EQ(outs[0].substr(0, 6), "200 0 ") << outs[0];
  const std::string head = ReadText(Out("head"));
  EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos) << head;
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "whole");
    const std::string& line = outs[static_cast<size_t>(n) + 1];
    EXPECT_EQ(line.substr(0, 3), std::to_string(c.status)) << line;
    // Every transfer after the first reused the one connection.
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "0") << line;
    // A 416 answer has no slice of the file to compare with.
    if (c.status != 416) EXPECT_EQ(ReadText(Out(std::to_string(n))), body.substr(c.from, c.length));
    ++n;
  }
  // The server's own count confirms what curl reported: nine transfers, one connection.
  EXPECT_EQ(host_.Count("UserConnected"), 1u);
}

TEST_P(Clients, CurlCompressedText) {
  const std::string text = ReadText(server_->Root().Path + "/text.txt");
  // --compressed makes curl ask for compression and decode the reply, so the saved body must equal
  // the original file.
  harness::Command r = Curl({"--compressed", "-D", Out("headers"), "-w", kWriteOut, "-o", Out("body"),
                             Url(*server_, "/text.txt")});
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::string headers = ReadText(Out("headers"));
  EXPECT_NE(headers.find("Content-Encoding: deflate"), std::string::npos) << headers;
  EXPECT_EQ(ReadText(Out("body")), text);
  const std::vector<std::string> outs = WriteOuts(r.Output);
  ASSERT_EQ(outs.size(), 1u);
  // substr(4) skips the status and its blank, and stoul stops at the next blank. The size counts
  // bytes as transferred, so it must stay below 19203 / 4 = 4800.
  EXPECT_LT(std::stoul(outs[0].substr(4)), text.size() / 4) << outs[0];
}

// HTTP/1.0 closes after each response unless the client asks to keep the
// connection, and a kept one is announced.
TEST_P(Clients, CurlHttp10WithAndWithoutKeepAlive) {
  const std::string doc = Url(*server_, "/doc.txt");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep-alive" : "close");
    std::vector<std::string> args;
    for (int i = 0; i < 2; ++i) {
      if (i) args.push_back("--next");
      args.insert(args.end(), {"-sS", "--http1.0", "-D", Out("h" + std::to_string(i)), "-w", kWriteOut, "-o",
                               Out("b" + std::to_string(i))});
      // With --http1.0 curl does not ask for a kept connection by itself, so the header is added
      // by hand.
      if (keep) args.insert(args.end(), {"-H", "Connection: keep-alive"});
      args.push_back(doc);
    }
    harness::Command r = Curl(args);
    ASSERT_EQ(r.Status, 0) << r.Output;
    const std::vector<std::string> outs = WriteOuts(r.Output);
    ASSERT_EQ(outs.size(), 2u) << r.Output;
    EXPECT_EQ(outs[0], "200 1000 1");
    // The second transfer shows the difference: it opens no connection if the first was kept and
    // one if it was closed.
    EXPECT_EQ(outs[1], keep ? "200 1000 0" : "200 1000 1");
    const std::string headers = ReadText(Out("h0"));
    EXPECT_EQ(headers.rfind("HTTP/1.0 200", 0), 0u) << headers;
    // Comparing the search result with keep checks both directions: the header is present when
    // asked for and absent otherwise.
    EXPECT_EQ(headers.find("Connection: keep-alive") != std::string::npos, keep) << headers;
  }
}

// A posted body reaches the request's body file whole, with and without
// waiting for "100 Continue".
TEST_P(Clients, CurlPostedBodyWithAndWithoutExpect) {
  std::mutex mutex;
  std::string posted;
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestDone")) return;
    // The body is read before the lock is taken, so the mutex is held only for the assignment.
    const std::string body = RequestBody(e.user);
    std::lock_guard<std::mutex> lock(mutex);
    posted = body;
  });
  const std::string data = Pattern(70000);
  const std::string file = out_.Write("post.bin", data);
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "Expect: 100-continue" : "no Expect");
    {
      // Clearing keeps the second round from passing on the first round's body. The block ends
      // before curl runs, because the hook needs the same mutex to finish the request.
      std::lock_guard<std::mutex> lock(mutex);
      posted.clear();
    }
    // "Expect:" with no value removes any such header curl would add itself. The long expect
    // timeout stops curl from giving up the wait after its default second and sending the body
    // anyway, which would hide a missing 100 Continue. -v prints the "< " lines searched below.
    harness::Command r = Curl({"-v", "--expect100-timeout", "30", "-H", expect ? "Expect: 100-continue" : "Expect:",
                               "--data-binary", "@" + file, "-w", kWriteOut, "-o", Out("reply"),
                               Url(*server_, "/doc.txt")});
    ASSERT_EQ(r.Status, 0) << r.Output;
    const std::vector<std::string> outs = WriteOuts(r.Output);
    ASSERT_EQ(outs.size(), 1u) << r.Output;
    EXPECT_EQ(outs[0].substr(0, 8), "200 1000");
    EXPECT_EQ(r.Output.find("< HTTP/1.1 100 Continue") != std::string::npos, expect) << r.Output;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(posted.size(), data.size());
    // A plain comparison keeps 70000 bytes out of the failure message; the sizes are reported
    // separately above.
    EXPECT_TRUE(posted == data);
  }
}

// The script reads nothing until all 300 requests are written, then takes the replies from one
// buffered file. A lost, repeated or reordered reply shows up as a wrong body at that index.
TEST_P(Clients, PythonThreeHundredPipelinedRequestsInOneWrite) {
  const char* script = R"(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
n = 300
s.sendall(b"".join(b"GET /p/%d.txt HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(n)))
f = s.makefile("rb")
for i in range(n):
    r = http.client.HTTPResponse(Sock(f))
    r.begin()
    body = r.read()
    if r.status != 200 or body != b"file %d\n" % i:
        print("response", i, r.status, body)
        sys.exit(1)
print("in order", n)
)";
  harness::Command r = Python(script, server_->Port());
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("in order 300"), std::string::npos) << r.Output;
  EXPECT_EQ(host_.Count("RequestDone"), 300u);
}

// The request is 89 bytes long, so k runs from 1 to 88 and neither part is ever empty. TCP_NODELAY
// sends the first part without waiting for the second. All rounds share one connection, so a
// miscounted body would spoil the request after it.
TEST_P(Clients, PythonRequestSplitAtEveryByte) {
  const char* script = R"(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
req = b"POST /doc.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nX-Long:  spaced value \r\n\r\n0123456789"
for k in range(1, len(req)):
    s.sendall(req[:k])
    s.sendall(req[k:])
    r = http.client.HTTPResponse(Sock(f))
    r.begin()
    body = r.read()
    if r.status != 200 or len(body) != 1000:
        print("split", k, r.status, len(body))
        sys.exit(1)
print("splits", len(req) - 1)
)";
  harness::Command r = Python(script, server_->Port());
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("splits "), std::string::npos) << r.Output;
  EXPECT_EQ(host_.Count("UserConnected"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Http, Clients, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

// ---------------------------------------------------------------------------
// TLS

class TlsClients : public Clients {
 protected:
  // The order matters: the certificate component must be registered and configure_ set before the
  // base SetUp starts the server. If registration fails, the assertion returns with no server
  // created, which TearDown tolerates.
  void SetUp() override {
    certificates_ = std::make_unique<CertificateComponent>();
    ASSERT_TRUE(certificates_->Registered());
    configure_ = [](IrynWebServerCom* s) { ServeTestCertificate(s); };
    Clients::SetUp();
  }

  harness::Command SClient(const std::string& input, std::vector<std::string> extra = {}) {
    // -ign_eof keeps s_client reading after its input ends, so a request must make the server
    // close, by HTTP/1.0 or "Connection: close". -verify_return_error turns a certificate that
    // does not verify against the root into a failed connection.
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_->Port()),
                                  "-CAfile", testcerts::Get().rootCert, "-verify_return_error", "-ign_eof", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return harness::Run(argv, input, 30);
  }

  std::unique_ptr<CertificateComponent> certificates_;
};

TEST_P(TlsClients, SClientRequestAndPipelinedPair) {
  const std::string doc = Pattern(1000);
  harness::Command one = SClient("GET /doc.txt HTTP/1.0\r\nHost: x\r\n\r\n");
  // Equal positions mean that the first status line in the output is the HTTP/1.0 200 one.
  EXPECT_EQ(one.Output.find("HTTP/1.0 200 OK\r\n"), one.Output.find("HTTP/1.")) << one.Output;
  EXPECT_NE(one.Output.find("\r\n\r\n" + doc), std::string::npos) << one.Output;

  harness::Command pair = SClient(
      "GET /p/1.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /p/2.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t first = pair.Output.find("\r\n\r\nfile 1\n");
  const size_t second = pair.Output.find("\r\n\r\nfile 2\n");
  EXPECT_NE(first, std::string::npos) << pair.Output;
  EXPECT_NE(second, std::string::npos) << pair.Output;
  EXPECT_LT(first, second);
  EXPECT_NE(pair.Output.find("Connection: close"), std::string::npos) << pair.Output;
  // One request from the first run and two from the pair.
  EXPECT_EQ(host_.Count("RequestDone"), 3u);
}

TEST_P(TlsClients, CurlOverTls) {
  harness::Command r = Curl({"--cacert", testcerts::Get().rootCert, "-w", kWriteOut, "-o", Out("a"),
                             Url(*server_, "/doc.txt", "https"), "--next", "-sS", "--cacert", testcerts::Get().rootCert,
                             "-w", kWriteOut, "-o", Out("b"), "-r", "-500", Url(*server_, "/doc.txt", "https")});
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::vector<std::string> outs = WriteOuts(r.Output);
  ASSERT_EQ(outs.size(), 2u) << r.Output;
  EXPECT_EQ(outs[0], "200 1000 1");
  // The zero shows that the second transfer reused the TLS connection.
  EXPECT_EQ(outs[1], "206 500 0");
  EXPECT_EQ(ReadText(Out("b")), Pattern(1000).substr(500));
}

// The client certificate at each request line: UserAuthenticate with
// AuthCertificate and the action preset by Authentication, the certificate
// as the user's Certificate, and the 401 page when one is required and
// missing or refused.
TEST_P(TlsClients, ClientCertificateStep) {
  const auto& c = testcerts::Get();
  server_->OnServerThread([](IrynWebServerCom* s) { s->put_AuthenticationType(AuthCertificate); });
  std::mutex mutex;
  WebActions answer = Allow;
  bool answers = false;
  std::vector<std::string> seen;  // preset action and subject, per event
  // The hook records the event as it arrives. Without a certificate object the subject stays
  // empty, and the subject check at the end of the round fails.
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("UserAuthenticate")) return;
    ryn::ComPtr<IDispatch> object;
    e.user->get_Certificate(&object);
    ryn::ComPtr<ICertificate> certificate;
    CBstrString subject;
    if (object && SUCCEEDED(object->QueryInterface(IID_ICertificate, reinterpret_cast<void**>(&certificate))))
      certificate->get_Subject(subject.Receive());
    std::lock_guard<std::mutex> lock(mutex);
    // The preset action is recorded before the next line may replace it, so "required, certificate
    // allowed" logs Deny although the client gets 200.
    seen.push_back(std::to_string(e.value) + (*e.action == Allow ? " Allow " : " Deny ") + Narrow(subject));
    if (answers) *e.action = answer;
  });
  // The preset follows the setting: Allow when a certificate is optional, Deny when it is
  // required, even if one was presented. The host's answer overrides it either way, and without a
  // certificate no event fires.
  struct Case {
    const char* name;
    WebAuthentications authentication;
    bool certificate;
    int answer;  // -1: the preset stays
    int status;
    const char* event;  // "" when none fires
  } const cases[] = {
      {"optional, certificate", AuthOptional, true, -1, 200, "4 Allow "},
      {"optional, certificate refused", AuthOptional, true, Deny, 401, "4 Allow "},
      {"required, certificate", AuthRequired, true, -1, 401, "4 Deny "},
      {"required, certificate allowed", AuthRequired, true, Allow, 200, "4 Deny "},
      {"required, none", AuthRequired, false, -1, 401, ""},
      {"optional, none", AuthOptional, false, -1, 200, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_->OnServerThread([&](IrynWebServerCom* s) { s->put_Authentication(k.authentication); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.clear();
      // For -1 answers is false, so the value cast on the next line is never used.
      answers = k.answer >= 0;
      answer = static_cast<WebActions>(k.answer);
    }
    std::vector<std::string> args{"-cert", c.clientCert, "-key", c.clientKey};
    if (!k.certificate) args.clear();
    harness::Command r = SClient("GET /doc.txt HTTP/1.0\r\n\r\n", args);
    EXPECT_NE(r.Output.find(" " + std::to_string(k.status) + " "), std::string::npos) << r.Output;
    if (k.status == 401) {
      EXPECT_NE(r.Output.find("HTTP/1.0 401 "), std::string::npos) << r.Output;
      EXPECT_NE(r.Output.find("Client certificate required."), std::string::npos) << r.Output;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // An empty event text begins with its terminator, which tests false and selects the branch
    // expecting no event.
    if (*k.event) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].substr(0, std::strlen(k.event)), k.event);
      EXPECT_NE(seen[0].find("rynweb test client"), std::string::npos) << seen[0];
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Tests belong to the fixture they name, so this runs only the TLS tests; those of Clients are not
// repeated over TLS.
INSTANTIATE_TEST_SUITE_P(Http, TlsClients, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

}  // namespace
