// CGI programs behind a started server, in each threading mode: the host
// runs a fixture program from its RequestDone handler, and curl (or a raw
// socket, where the test must hold the connection itself) asks for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/Cgi.h"
#include "objects/WebResponse.h"
#include "tests/fixtures/cgi/FixtureOutput.h"
#include "tests/integration/http/HttpServer.h"
#include "tests/integration/tls/ChildProcess.h"
#include "tests/support/Variants.h"

using namespace httptest;

namespace {

using cgifixtures::OutputPattern;
using cgifixtures::Value;

const std::string& kFixtures = cgifixtures::kFolder;
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800A0000u | 30007u);

// Whether a process is no longer running (gone, or a zombie its parent has
// yet to reap); waits for it a bounded time.
bool Ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The host: every CGIStart and CGIStop is recorded; RequestDone runs the
// route of the test.
class CgiHost : public EventHost {
 public:
  HRESULT STDMETHODCALLTYPE CGIStart(IrynWebServerCom*, IWebUser*, BSTR path, IWebHeaders* env) override {
    std::function<void(IWebHeaders*)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(Narrow(path));
      hook = onStart;
    }
    if (hook) hook(env);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CGIStop(IrynWebServerCom*, IWebUser* user, VARIANT_BOOL success) override {
    ryn::ComPtr<IWebResponse> response;
    user->get_Response(&response);
    DeliveryEnum delivery = Manual;
    if (response) response->get_Delivery(&delivery);
    std::lock_guard<std::mutex> lock(mutex_);
    stops_.push_back(success);
    deliveries_.push_back(delivery);
    return S_OK;
  }
  std::vector<VARIANT_BOOL> Stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  std::vector<DeliveryEnum> Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  void OnStart(std::function<void(IWebHeaders*)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onStart = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void(IWebHeaders*)> onStart;
  std::vector<std::string> starts_;
  std::vector<VARIANT_BOOL> stops_;
  std::vector<DeliveryEnum> deliveries_;
};

class CgiRuns : public RequestDoneTest<CgiHost> {
 protected:
  // /cgi/NAME runs the fixture NAME, its query and body as the request has
  // them; `route` may take over first (true: handled).
  void OnRequestDone(IWebUser* user, IWebResponse* response, const std::string& path) override {
    std::function<bool(IWebUser*, IWebResponse*, const std::string&)> taken;
    {
      std::lock_guard<std::mutex> lock(routeLock_);
      taken = route_;
    }
    if (taken && taken(user, response, path)) return;
    if (path.rfind("/cgi/", 0) != 0) return;
    ClearDefaultAnswer(response);
    lastResult = Execute(response, kFixtures + "/" + path.substr(5));
  }
  static HRESULT Execute(IWebResponse* response, const std::string& command) {
    VARIANT missing = Missing();
    return response->CGIExecute(CBstrString(command.c_str()), missing, missing);
  }

  TempFolder out_;
  // Set by a test before its requests; the requests' events take it (and
  // what it captures) under the lock.
  void Route(std::function<bool(IWebUser*, IWebResponse*, const std::string&)> route) {
    std::lock_guard<std::mutex> lock(routeLock_);
    route_ = std::move(route);
  }
  std::mutex routeLock_;
  std::function<bool(IWebUser*, IWebResponse*, const std::string&)> route_;
  std::atomic<HRESULT> lastResult{S_OK};
};

TEST_P(CgiRuns, VariablesOfTheRequest) {
  const auto vars = cgifixtures::ParseEnvironment(Get("/cgi/env.py?x=1&y=2").body);
  EXPECT_EQ(Value(vars, "QUERY_STRING"), "x=1&y=2");
  EXPECT_EQ(Value(vars, "REQUEST_URI"), "/cgi/env.py?x=1&y=2");
  EXPECT_EQ(Value(vars, "SCRIPT_NAME"), "/cgi/env.py");
  EXPECT_EQ(Value(vars, "PATH_INFO"), "/cgi/env.py");
  EXPECT_EQ(Value(vars, "PATH_TRANSLATED"), server_->Root().Path + "/cgi/env.py");
  EXPECT_EQ(Value(vars, "REMOTE_HOST"), "");
  EXPECT_EQ(Value(vars, "REMOTE_ADDR"), "127.0.0.1");
  // The server's Port property: 0 here, where the system chose the port.
  EXPECT_EQ(Value(vars, "SERVER_PORT"), "0");
  EXPECT_EQ(Value(vars, "HTTP_HOST"), "127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(Value(vars, "HTTPS"), "0");
  EXPECT_EQ(Value(vars, "GATEWAY_INTERFACE"), "CGI/1.1");

  struct Case {
    std::vector<std::string> curl;
    const char* query;
    const char* length;
    const char* type;
  } cases[] = {
      {{}, "", "<none>", "<none>"},
      {{"--data-binary", "123456789012", "-H", "Content-Type:"}, "", "12", "application/x-www-form-urlencoded"},
      {{"-X", "POST"}, "", "<none>", "<none>"},
      {{"-X", "PUT", "--data-binary", "abc", "-H", "Content-Type:"}, "", "3", "<none>"},
  };
  for (const Case& k : cases) {
    const auto v = cgifixtures::ParseEnvironment(Get("/cgi/env.py", k.curl).body);
    const std::string what = k.curl.empty() ? "GET" : k.curl[0] + " " + k.curl[1];
    EXPECT_EQ(Value(v, "QUERY_STRING"), k.query) << what;
    EXPECT_EQ(Value(v, "CONTENT_LENGTH"), k.length) << what;
    EXPECT_EQ(Value(v, "HTTP_CONTENT_LENGTH"), k.length) << what;
    EXPECT_EQ(Value(v, "CONTENT_TYPE"), k.type) << what;
    EXPECT_EQ(Value(v, "HTTP_CONTENT_TYPE"), k.type) << what;
  }
}

TEST_P(CgiRuns, HostEditsInCgiStartAreWhatTheProgramGets) {
  host_.OnStart([](IWebHeaders* env) {
    VARIANT name;
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"QUERY_STRING");
    env->Remove(name);
    VariantClear(&name);
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"added");
    env->Add(CBstrString(u"by_host"), value, nullptr);
    VariantClear(&value);
  });
  const auto vars = cgifixtures::ParseEnvironment(Get("/cgi/env.py?q").body);
  EXPECT_EQ(Value(vars, "QUERY_STRING"), "<none>");
  EXPECT_EQ(Value(vars, "BY_HOST"), "added");
  host_.OnStart([](IWebHeaders* env) { env->RemoveAll(); });
  EXPECT_EQ(Get("/cgi/env.py").body, "");
}

TEST_P(CgiRuns, InputIsTheBodyThenCrLfNul) {
  EXPECT_EQ(Get("/cgi/echo_eof.sh").body, std::string("\r\n\0", 3));
  std::string binary;
  for (int i = 0; i < 10000; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
  const std::string file = out_.Write("upload.bin", binary);
  const Answer a = Get("/cgi/echo_eof.sh", {"--data-binary", "@" + file});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == binary + std::string("\r\n\0", 3)) << a.body.size();
  // A program that reads only CONTENT_LENGTH bytes gets the body alone (here
  // an empty header block, then the bytes, which it writes back).
  const std::string echoed = out_.Write("echoed.bin", "\r\n" + binary);
  EXPECT_TRUE(Get("/cgi/echo_length.py", {"--data-binary", "@" + echoed}).body == binary);
}

TEST_P(CgiRuns, OutputIsByteExactAtAnySize) {
  for (size_t n : {size_t{1} << 20, size_t{100} << 20}) {
    const Answer a = Get("/cgi/output.py?" + std::to_string(n));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), n);
    EXPECT_TRUE(a.body == OutputPattern(n)) << n;
    EXPECT_TRUE(a.Has("Content-Length: " + std::to_string(n))) << a.head;
  }
  // No output at all: the body is what it was.
  Route([](IWebUser*, IWebResponse* response, const std::string& path) {
    if (path != "/kept") return false;
    ClearDefaultAnswer(response, "kept body");
    Execute(response, kFixtures + "/empty.sh");
    return true;
  });
  const Answer a = Get("/kept");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "kept body");
}

TEST_P(CgiRuns, OutputLinesBecomeHeaders) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;  // header lines the answer has
    std::string contentType;          // the one Content-Type value, or "" for none
    std::string body;
  } cases[] = {
      {"Content-Type: text/html\r\n\r\n<b>hi</b>x", {}, "text/html", "<b>hi</b>x"},
      {"Content-Type: text/html\n\n<b>hi</b>x", {}, "text/html", "<b>hi</b>x"},
      {"a\nb\nc", {}, "", "c"},
      {"Content-Type:text/html\n\nbody", {}, "", "body"},
      {"X-Only: headers\r\n\r\n", {"X-Only: headers"}, "", ""},
  };
  for (const Case& k : cases) {
    const std::string file = out_.Write("output.txt", k.output);
    const Answer a = Get("/cgi/echo_length.py", {"--data-binary", "@" + file, "-H", "Content-Type:"});
    EXPECT_EQ(a.status, 200) << k.output;
    EXPECT_EQ(a.body, k.body) << k.output;
    for (const std::string& line : k.lines) EXPECT_TRUE(a.Has(line)) << a.head;
    if (k.contentType.empty())
      EXPECT_FALSE(a.Has("Content-Type: text/html")) << a.head;
    else
      EXPECT_TRUE(a.Has("Content-Type: " + k.contentType)) << a.head;
  }

  // A status line of CGI/1.1 is a header like any other here.
  const Answer status = Get("/cgi/status.sh");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.Has("Status: 404 Not Found")) << status.head;
  EXPECT_EQ(status.body, "not here");

  // The framing is the server's own.
  const Answer framing = Get("/cgi/framing.sh", {"--raw"});
  EXPECT_FALSE(framing.HasName("transfer-encoding")) << framing.head;
  EXPECT_TRUE(framing.Has("Content-Length: 5")) << framing.head;
  EXPECT_FALSE(framing.Has("CONNECTION: close")) << framing.head;
  EXPECT_TRUE(framing.Has("X-Kept: yes")) << framing.head;
  EXPECT_EQ(framing.body, "hello");
}

TEST_P(CgiRuns, ProgramThatCannotStartAnswers500) {
  Route([](IWebUser*, IWebResponse* response, const std::string& path) {
    if (path != "/missing") return false;
    Execute(response, "/no/such/<program>&");
    return true;
  });
  const Answer a = Get("/missing");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Internal server error"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("Could not execute CGI /no/such/&lt;program&gt;&amp;</b>"), std::string::npos) << a.body;
  ASSERT_EQ(host_.Stops().size(), 1u);
  EXPECT_EQ(host_.Stops()[0], VARIANT_FALSE);
}

TEST_P(CgiRuns, SecondRunWhileRunningIsRefused) {
  std::atomic<HRESULT> second{S_OK};
  Route([&](IWebUser*, IWebResponse* response, const std::string& path) {
    if (path != "/twice") return false;
    ClearDefaultAnswer(response);
    Execute(response, kFixtures + "/status.sh");
    second = Execute(response, kFixtures + "/empty.sh");
    return true;
  });
  const Answer a = Get("/twice");
  EXPECT_EQ(second.load(), kBusy);
  EXPECT_EQ(a.body, "not here");
  ASSERT_EQ(host_.Deliveries().size(), 1u);
  EXPECT_EQ(host_.Deliveries()[0], Automatic);
  EXPECT_EQ(host_.Stops()[0], VARIANT_TRUE);
  // The connection takes the next run.
  EXPECT_EQ(Get("/cgi/status.sh").body, "not here");
}

TEST_P(CgiRuns, DocumentFoundByTheDefaultResponderIsNotWritten) {
  const std::string document = server_->Root().Write("doc.html", "<html>document</html>");
  Route([](IWebUser*, IWebResponse* response, const std::string& path) {
    if (path != "/doc.html") return false;
    Execute(response, kFixtures + "/status.sh");
    return true;
  });
  const Answer a = Get("/doc.html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "not here");
  EXPECT_EQ(ReadText(document), "<html>document</html>");
}

// Runs sleep.sh over a raw connection; the shell's and its child's ids.
struct Sleeper {
  pid_t shell = 0, child = 0;
};
Sleeper StartSleeper(RawClient& client, const std::string& pidFile) {
  client.Send("GET /cgi/sleep.sh?" + pidFile + " HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && access(pidFile.c_str(), F_OK) != 0; ++i) usleep(10000);
  Sleeper s;
  std::istringstream(ReadText(pidFile)) >> s.shell >> s.child;
  return s;
}

TEST_P(CgiRuns, SleepingProgramEndsWhenTheClientGoesAndAtStop) {
  const std::string pidFile = out_.Path + "/pid";
  Sleeper s;
  {
    RawClient client(server_->Port());
    s = StartSleeper(client, pidFile);
    ASSERT_GT(s.shell, 0);
    // Only the standard descriptors reach the program (its background child
    // shows them; the shell keeps its script open for itself).
    EXPECT_EQ(cgifixtures::OpenDescriptors(s.child), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(kill(s.shell, 0), 0) << "running while the client waits";
    // The client goes away at once (a reset).
    linger abort{1, 0};
    setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  EXPECT_TRUE(Ended(s.shell));
  EXPECT_TRUE(Ended(s.child));

  // A client that only ends its sending side may still wait for the answer:
  // the program runs on until the connection's idle time-out closes it.
  server_->OnServerThread([](IrynWebServerCom* server) { server->put_Timeout(1); });
  unlink(pidFile.c_str());
  {
    RawClient client(server_->Port());
    s = StartSleeper(client, pidFile);
    ASSERT_GT(s.shell, 0);
    ::shutdown(client.Fd(), SHUT_WR);
    EXPECT_TRUE(Ended(s.shell));
    EXPECT_TRUE(Ended(s.child));
  }

  // The server stops while the program runs.
  server_->OnServerThread([](IrynWebServerCom* server) { server->put_Timeout(120); });
  unlink(pidFile.c_str());
  RawClient client(server_->Port());
  s = StartSleeper(client, pidFile);
  ASSERT_GT(s.shell, 0);
  server_.reset();
  EXPECT_TRUE(Ended(s.shell));
  EXPECT_TRUE(Ended(s.child));
}

TEST_P(CgiRuns, HundredRunsLeaveNoChildrenAndNoDescriptors) {
  auto openFds = [] {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
  };
  auto children = [] {
    std::string all;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') all += ReadText(std::string("/proc/self/task/") + e->d_name + "/children");
      closedir(d);
    }
    return all;
  };
  EXPECT_EQ(Get("/cgi/empty.sh").status, 200);
  ASSERT_TRUE(server_->WaitForUsers(0));
  const size_t before = openFds();
  // One curl, one connection, 100 runs.
  harness::Command r = harness::Run({"curl", "-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code} ",
                                     Url(*server_, "/cgi/empty.sh?[1-100]")},
                                    "", 150);
  std::string all200;
  for (int i = 0; i < 100; ++i) all200 += "200 ";
  EXPECT_EQ(r.Output, all200);
  ASSERT_TRUE(server_->WaitForUsers(0));
  EXPECT_EQ(children(), "");
  EXPECT_EQ(openFds(), before);
}

// A host that pumps messages inside RequestDone: the completion waits for
// the event to end, and the answer is still the program's.
TEST_P(CgiRuns, CompletionWaitsForTheEventThatPumps) {
  if (GetParam() == SafeThreads) GTEST_SKIP() << "the event runs on the server's thread, away from the connection's";
  std::atomic<bool> heldSeen{false};
  Route([&](IWebUser* user, IWebResponse* response, const std::string& path) {
    if (path != "/pumps") return false;
    ClearDefaultAnswer(response);
    Execute(response, kFixtures + "/status.sh");
    auto* r = static_cast<CWebResponse*>(response);
    std::shared_ptr<CCgiRun> run = r->CgiRun;
    // Pump until the worker is done and its message has come (and was held).
    auto* u = static_cast<CWebUser*>(user);
    ryn::PumpMessages(kWaitMs, [&] { return run && run->Finished.load() && u->CompletionHeld; });
    heldSeen = u->CompletionHeld;
    EXPECT_EQ(r->Delivery, Manual);
    return true;
  });
  const Answer a = Get("/pumps");
  EXPECT_TRUE(heldSeen.load());
  EXPECT_EQ(a.body, "not here");
  EXPECT_EQ(host_.Stops().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CgiRuns, ::testing::Values(NoThreads, FullThreads, SafeThreads), ModeLabel);

}  // namespace
