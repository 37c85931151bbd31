// CGI runs on a connection that is not served by any thread: CGIExecute runs
// inline, the worker runs the fixture programs for real, and the test takes
// the part of the connection's thread by calling OnCGIDone once the worker
// has finished. The completion cases build the worker's result by hand.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "engine/WebUser.h"
#include "gateway/Cgi.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "server/rynWebServerCom.h"
#include "tests/fixtures/cgi/FixtureOutput.h"
#include "tests/support/GatewayConnection.h"
#include "tests/unit/objects/ObjectsTestUtil.h"
#include "tests/unit/server/EventHosts.h"

namespace {

using cgifixtures::OutputPattern;
using cgifixtures::Variables;

const std::string& kFixtures = cgifixtures::kFolder;

Variables ItemsOf(CWebHeaders* headers) {
  Variables out;
  for (CWebHeader* h : headers->Items) out.emplace_back(Narrow(h->Name), Narrow(h->Value));
  return out;
}

using cgifixtures::Value;

// The callback host: records the events; a test may edit the environment in
// CGIStart.
class CgiHost : public evtest::NotifyHost {
 public:
  HRESULT STDMETHODCALLTYPE CGIStart(IrynWebServerCom* o, IWebUser* u, BSTR path, IWebHeaders* env) override {
    startPath = Narrow(path);
    if (onStart) onStart(env);
    return NotifyHost::CGIStart(o, u, path, env);
  }
  std::function<void(IWebHeaders*)> onStart;
  std::string startPath;
};

// The connection of a request to /cgi/a.exe from 127.0.0.9:50123, its host
// recording the events.
struct CgiConnection : gatewaytest::GatewayConnection {
  CgiConnection() {
    UseDocumentRoot(root.Path());
    server->putref_Notification(&host);
    user->RemoteIP = "127.0.0.9";
    user->RemotePort = 50123;
    NewRequest("GET", "/cgi/a.exe?x=1&y=2");
  }
  ~CgiConnection() { Close(); }

  void Header(const char* name, const char* value) { Request()->Headers->AddSzA(name, value); }
  void Body(const std::string& bytes) {
    const std::string path = root.Path() + "/body.bin";
    WriteFile(path, bytes);
    Request()->put_Filename(CBstrString(path.c_str()));
  }

  HRESULT Execute(const std::string& command) {
    Var missing = Var::Missing();
    return Response()->CGIExecute(CBstrString(command.c_str()), missing.v, missing.v);
  }
  std::string Fixture(const char* name) { return kFixtures + "/" + name; }

  // The body file's content and the program's output after its headers.
  std::string BodyText() { return ReadFile(Response()->Filename.ToAnsi()); }
  std::string Output() {
    Complete();
    return BodyText();
  }
  std::string ResponseHeader(const char* name) {
    const char* v = Response()->Headers->GetValueA(name);
    return v ? v : "<none>";
  }

  TempFolder root;  // also TMPDIR: body and overflow files land here
  CgiHost host;
};

// ---------------------------------------------------------------------------
// The variables

TEST(CgiEnvironment, ServerEnvironmentThenTheTableInOrder) {
  setenv("DOCUMENT_ROOT", "from the server's environment", 1);
  CgiConnection c;
  c.Header("Host", "example.test:8080");
  c.Header("Accept", "text/plain");
  c.Header("User-Agent", "");
  c.Header("Cookie", "secret=1");
  c.Header("Proxy", "http://evil");
  c.server->put_MyHostname(CBstrString("machine.local"));
  CWebHeaders* env = c.Response()->BuildCGIEnvironment(CBstrString("/cgi/a.exe"), CBstrString("/srv/a.exe"));
  ASSERT_NE(env, nullptr);
  const Variables vars = ItemsOf(env);
  env->ReleaseObject();
  size_t own = 0;
  while (environ[own]) ++own;
  unsetenv("DOCUMENT_ROOT");

  ASSERT_GT(vars.size(), own);
  EXPECT_EQ(vars[0].first + "=" + vars[0].second, environ[0]);
  std::vector<std::string> names;
  for (size_t i = own; i < vars.size(); ++i) names.push_back(vars[i].first);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "DOCUMENT_ROOT", "GATEWAY_INTERFACE", "SERVER_NAME", "REMOTE_HOST", "REMOTE_ADDR",
                       "REMOTE_PORT", "SERVER_ADDR", "SERVER_PORT", "SERVER_PROTOCOL", "QUERY_STRING",
                       "REQUEST_METHOD", "REQUEST_URI", "SCRIPT_NAME", "PATH_INFO", "PATH_TRANSLATED",
                       "HTTP_KEEP_ALIVE", "HTTP_HOST", "HTTP_ACCEPT", "HTTPS"}));
  const Variables table(vars.begin() + static_cast<long>(own), vars.end());
  // The server's variable of the same name stays, first.
  EXPECT_EQ(Value(vars, "DOCUMENT_ROOT"), "from the server's environment");
  const std::map<std::string, std::string> expected = {
      {"DOCUMENT_ROOT", c.root.Path()},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REMOTE_HOST", ""},
      {"REMOTE_ADDR", "127.0.0.9"},
      {"REMOTE_PORT", "50123"},
      {"SERVER_ADDR", "machine.local"},
      {"SERVER_PORT", "80"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"QUERY_STRING", "x=1&y=2"},
      {"REQUEST_METHOD", "GET"},
      {"REQUEST_URI", "/cgi/a.exe?x=1&y=2"},
      {"SCRIPT_NAME", "/cgi/a.exe"},
      {"PATH_INFO", "/cgi/a.exe"},
      {"PATH_TRANSLATED", "/srv/a.exe"},
      {"HTTP_KEEP_ALIVE", "120"},
      {"HTTP_HOST", "example.test:8080"},
      {"HTTP_ACCEPT", "text/plain"},
      {"HTTPS", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(Value(table, name), value) << name;
  EXPECT_FALSE(Value(table, "SERVER_NAME").empty());
}

TEST(CgiEnvironment, QueryAndContentVariables) {
  struct Case {
    const char* method;
    const char* target;
    const char* length;  // Content-Length header, or null
    const char* type;    // Content-Type header, or null
    const char* query, *contentLength, *contentType;
  } cases[] = {
      {"GET", "/p", nullptr, nullptr, "", "<none>", "<none>"},
      {"GET", "/p?", nullptr, nullptr, "", "<none>", "<none>"},
      {"GET", "/p?a=%20?b", nullptr, nullptr, "a=%20?b", "<none>", "<none>"},
      {"POST", "/p", "12", nullptr, "", "12", "application/x-www-form-urlencoded"},
      {"POST", "/p", "", nullptr, "", "", "<none>"},
      {"POST", "/p", nullptr, nullptr, "", "<none>", "<none>"},
      {"post", "/p", "12", nullptr, "", "12", "<none>"},
      {"PUT", "/p", "12", nullptr, "", "12", "<none>"},
      {"PUT", "/p", "12", "text/csv", "", "12", "text/csv"},
      {"GET", "/p", nullptr, "", "", "<none>", ""},
  };
  for (const Case& k : cases) {
    CgiConnection c;
    c.NewRequest(k.method, k.target);
    if (k.length) c.Header("Content-Length", k.length);
    if (k.type) c.Header("content-type", k.type);
    CWebHeaders* env = c.Response()->BuildCGIEnvironment(nullptr, nullptr);
    ASSERT_NE(env, nullptr);
    const Variables vars = ItemsOf(env);
    env->ReleaseObject();
    const std::string where = std::string(k.method) + " " + k.target;
    EXPECT_EQ(Value(vars, "QUERY_STRING"), k.query) << where;
    EXPECT_EQ(Value(vars, "CONTENT_LENGTH"), k.contentLength) << where;
    EXPECT_EQ(Value(vars, "HTTP_CONTENT_LENGTH"), k.contentLength) << where;
    EXPECT_EQ(Value(vars, "CONTENT_TYPE"), k.contentType) << where;
    EXPECT_EQ(Value(vars, "HTTP_CONTENT_TYPE"), k.contentType) << where;
  }
}

TEST(CgiEnvironment, NoConnectionMeansNoVariablesAndNoRun) {
  CWebResponse* own = nullptr;
  ASSERT_EQ(ryn::CreateObject(&own), S_OK);
  EXPECT_EQ(own->BuildCGIEnvironment(nullptr, nullptr), nullptr);
  Var missing = Var::Missing();
  EXPECT_EQ(own->CGIExecute(CBstrString("/bin/true"), missing.v, missing.v), E_FAIL);
  EXPECT_EQ(own->Delivery, Manual);
  EXPECT_EQ(own->CgiThread, nullptr);
  EXPECT_EQ(own->GatewayEnvironment, nullptr);
  own->ReleaseObject();
}

// ---------------------------------------------------------------------------
// The worker

TEST(CgiWorker, DefaultsAndTheBlockTheProgramGets) {
  CgiConnection c;
  Var missing = Var::Missing();
  ASSERT_EQ(c.Response()->CGIExecute(CBstrString(c.Fixture("env.py").c_str()), missing.v, missing.v), S_OK);
  EXPECT_EQ(c.Response()->Delivery, Manual);
  EXPECT_NE(c.Response()->CgiThread, nullptr);
  EXPECT_EQ(Narrow(c.Response()->GatewayScriptName), "/cgi/a.exe");
  EXPECT_EQ(c.host.startPath, c.Fixture("env.py"));
  const Variables vars = cgifixtures::ParseEnvironment(c.Output());
  EXPECT_EQ(Value(vars, "SCRIPT_NAME"), "/cgi/a.exe");
  EXPECT_EQ(Value(vars, "PATH_TRANSLATED"), c.root.Path() + "/cgi/a.exe");
  EXPECT_EQ(c.Response()->Delivery, Automatic);
  EXPECT_EQ(c.Response()->CgiThread, nullptr);
  EXPECT_EQ(c.Response()->GatewayEnvironment, nullptr);
  EXPECT_EQ(c.Response()->StatusCode, 200);

  // Given names win; a name the host adds in lower case reaches the program
  // upper-cased, changes and removals are exactly what it gets.
  c.NewRequest("GET", "/other");
  c.host.onStart = [](IWebHeaders* env) {
    auto* headers = static_cast<CWebHeaders*>(env);
    headers->RemoveAll();
    headers->AddSzA("lower_name", "v");
    headers->AddSzA("Twice", "1");
    headers->AddSzA("TWICE", "2");
    headers->AddSzA("EMPTY", "");
  };
  Var name = VarBstr(u"/given/name"), path = VarBstr(u"/given/path");
  ASSERT_EQ(c.Response()->CGIExecute(CBstrString(c.Fixture("env.py").c_str()), name.v, path.v), S_OK);
  EXPECT_EQ(c.Output(), std::string("LOWER_NAME=v\0TWICE=1\0TWICE=2\0EMPTY=\0", 36));

  // Nothing left: an empty environment.
  c.NewRequest("GET", "/other");
  c.host.onStart = [](IWebHeaders* env) { env->RemoveAll(); };
  ASSERT_EQ(c.Execute(c.Fixture("env.py")), S_OK);
  EXPECT_EQ(c.Output(), "");
}

TEST(CgiWorker, InputIsTheBodyThenCrLfNulThenItsEnd) {
  std::string binary;
  for (int i = 0; i < 10000; ++i) binary += static_cast<char>(i * 31 % 256);
  for (const std::string& body : {std::string(), binary}) {
    CgiConnection c;
    c.NewRequest("POST", "/cgi/echo");
    if (!body.empty()) c.Body(body);
    // The program reads to the end of its input: the run ends only if that comes.
    ASSERT_EQ(c.Execute(c.Fixture("echo_eof.sh")), S_OK);
    EXPECT_EQ(c.Output(), body + std::string("\r\n\0", 3)) << body.size();
  }
  // A program that ends without reading: the input ends where the pipe
  // broke, and no SIGPIPE reaches this process (it would end it).
  CgiConnection c;
  c.NewRequest("POST", "/cgi/empty");
  c.Body(std::string(4 << 20, 'x'));
  ASSERT_EQ(c.Execute(c.Fixture("empty.sh")), S_OK);
  c.Complete();
  EXPECT_EQ(c.Response()->StatusCode, 200);
}

TEST(CgiWorker, OutputAcrossTheMemoryLimitIsByteExact) {
  const size_t header = std::string("Content-Type: application/octet-stream\r\n\r\n").size();
  for (size_t total : {size_t{kCgiOutputInMemory}, size_t{kCgiOutputInMemory} + 1, size_t{3} * kCgiOutputInMemory + 12345}) {
    CgiConnection c;
    const size_t n = total - header;
    c.NewRequest("GET", ("/o?" + std::to_string(n)).c_str());
    ASSERT_EQ(c.Execute(c.Fixture("output.py")), S_OK);
    const std::string body = c.Output();
    EXPECT_EQ(body.size(), n);
    EXPECT_TRUE(body == OutputPattern(n)) << total;
    EXPECT_EQ(c.ResponseHeader("content-type"), "application/octet-stream");
    EXPECT_EQ(c.Response()->GatewayOutput.GetLength(), 0u);
    // Only the body file is left: the overflow file went with the run.
    EXPECT_EQ(c.root.Files().size(), 1u) << total;
  }
}

TEST(CgiWorker, FailedStartAnswers500WithThePathEscaped) {
  CgiConnection c;
  ASSERT_EQ(c.Execute("/nonexistent/<b>&\"'"), S_OK);
  c.Complete();
  EXPECT_EQ(c.Response()->StatusCode, 500);
  const std::string page = c.BodyText();
  EXPECT_NE(page.find("Internal server error"), std::string::npos);
  EXPECT_NE(page.find("Error description: <b>Could not execute CGI /nonexistent/&lt;b&gt;&amp;&quot;&#39;</b>"),
            std::string::npos)
      << page;
  const auto calls = c.host.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().name, "CGIStop");
  EXPECT_EQ(calls.back().value, VARIANT_FALSE);
}

TEST(CgiWorker, BusyWhileRunningThenAcceptedAgain) {
  CgiConnection c;
  const std::string pidFile = c.root.Path() + "/pid";
  c.NewRequest("GET", ("/s?" + pidFile).c_str());
  ASSERT_EQ(c.Execute(c.Fixture("sleep.sh")), S_OK);
  EXPECT_EQ(c.Execute(c.Fixture("empty.sh")), static_cast<HRESULT>(0x800A0000 | 30007));
  EXPECT_EQ(c.Response()->put_Delivery(Automatic), static_cast<HRESULT>(0x800A0000 | 30008));
  c.StopRun();
  c.Complete();
  EXPECT_EQ(c.Response()->Delivery, Automatic);
  EXPECT_EQ(c.Response()->put_Delivery(Automatic), S_OK);
  const auto calls = c.host.Calls();
  EXPECT_EQ(calls.back().name, "CGIStop");
  EXPECT_EQ(calls.back().value, VARIANT_TRUE);

  // An ISAPI run in progress refuses a CGI run.
  c.NewRequest("GET", "/x");
  c.Response()->IsapiThread = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(c.Execute(c.Fixture("empty.sh")), static_cast<HRESULT>(0x800A0000 | 30013));
  EXPECT_EQ(c.Response()->Delivery, Automatic);
  CloseHandle(c.Response()->IsapiThread);
  c.Response()->IsapiThread = nullptr;
  ASSERT_EQ(c.Execute(c.Fixture("empty.sh")), S_OK);
  c.Complete();
  EXPECT_EQ(c.Response()->StatusCode, 200);
}

TEST(CgiWorker, StopKillsTheProgramGroupAndReapsIt) {
  CgiConnection c;
  const std::string pidFile = c.root.Path() + "/pid";
  c.NewRequest("GET", ("/s?" + pidFile).c_str());
  ASSERT_EQ(c.Execute(c.Fixture("sleep.sh")), S_OK);
  for (int i = 0; i < 1000 && !Exists(pidFile); ++i) usleep(10000);
  std::istringstream pids(ReadFile(pidFile));
  pid_t shell = 0, child = 0;
  pids >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);

  // Only the standard descriptors reach the program (its background child
  // shows them; the shell keeps its script open for itself).
  EXPECT_EQ(cgifixtures::OpenDescriptors(child), (std::set<int>{0, 1, 2}));

  std::shared_ptr<CCgiRun> run = c.Response()->CgiRun;
  // The run goes on while nothing stops it.
  usleep(100000);
  EXPECT_FALSE(run->Finished.load());
  c.StopRun();
  ASSERT_TRUE(run->Finished.load());
  EXPECT_EQ(kill(shell, 0), -1) << "the program was reaped";
  bool childEnded = false;
  for (int i = 0; i < 500 && !childEnded; ++i) {
    const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    childEnded = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!childEnded) usleep(10000);
  }
  EXPECT_TRUE(childEnded) << "the program's background child was killed with it";
}

TEST(CgiWorker, ManyRunsLeaveNoChildrenAndNoDescriptors) {
  CgiConnection c;
  auto openFds = [] {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
  };
  ASSERT_EQ(c.Execute(c.Fixture("empty.sh")), S_OK);  // first use makes the lasting ones
  c.Complete();
  const size_t before = openFds();
  for (int i = 0; i < 100; ++i) {
    c.NewRequest("GET", "/e");
    ASSERT_EQ(c.Execute(c.Fixture("empty.sh")), S_OK);
    c.Complete();
  }
  EXPECT_EQ(openFds(), before);
  // No child of this process is left, ended or not.
  std::string children;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') children += ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    closedir(d);
  }
  EXPECT_EQ(children, "");
}

// ---------------------------------------------------------------------------
// The completion, from a worker's result made by hand

struct Finished {
  explicit Finished(CgiConnection& c, const std::string& output, DWORD code = 0) : c(c) {
    CWebResponse* r = c.Response();
    r->Delivery = Manual;
    r->CgiThread = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // any handle stands for the thread
    r->CgiRun = std::make_shared<CCgiRun>();
    r->CgiRun->Code = code;
    r->CgiRun->Finished = true;
    r->GatewayOutput.Append(output.data(), output.size());
  }
  CgiConnection& c;
};

TEST(CgiCompletion, OutputBecomesHeadersAndBody) {
  struct Case {
    std::string output;
    std::vector<std::string> headers;  // added, as "name=value"
    std::string body;
  } cases[] = {
      {"Content-Type: text/html\r\n\r\n<b>hi</b>x", {"Content-Type=text/html"}, "<b>hi</b>x"},
      {"Content-Type: text/html\n\n<b>hi</b>x", {"Content-Type=text/html"}, "<b>hi</b>x"},
      {"a\nb\nc", {}, "c"},
      {"Content-Type:text/html\n\nbody", {}, "body"},
      {"Status: 404 Not Found\r\nLocation: /x\r\n\r\n", {"Status=404 Not Found", "Location=/x"}, ""},
      {"Transfer-Encoding: chunked\r\nconnection: close\r\nCONTENT-LENGTH: 1\r\nX: y\r\n\r\nbody\r\n\r\nmore",
       {"X=y"},
       "body\r\n\r\nmore"},
      {std::string("\r\n\0\x01\xff", 5), {}, std::string("\0\x01\xff", 3)},
  };
  for (const Case& k : cases) {
    CgiConnection c;
    Finished done(c, k.output);
    c.user->OnCGIDone(0, nullptr);
    std::vector<std::string> headers;
    // Delivery adds its own framing headers and an empty Content-Type.
    for (const auto& [n, v] : ItemsOf(c.Response()->Headers))
      if (n != "Content-Length" && !(n == "Content-Type" && v.empty())) headers.push_back(n + "=" + v);
    EXPECT_EQ(headers, k.headers) << k.output;
    EXPECT_EQ(c.Response()->StatusCode, 200) << k.output;
    if (k.body.empty())
      EXPECT_TRUE(c.Response()->Filename.IsEmpty()) << k.output;
    else
      EXPECT_EQ(c.BodyText(), k.body) << k.output;
  }
}

TEST(CgiCompletion, BodyFilesOthersNamedAreNeverWritten) {
  // A document the default responder chose: a new temporary file.
  {
    CgiConnection c;
    const std::string document = c.root.Path() + "/doc.html";
    WriteFile(document, "<html>document</html>");
    c.Response()->SetDocumentFilename(CBstrString(document.c_str()));
    Finished done(c, "\r\nprogram");
    c.user->OnCGIDone(0, nullptr);
    EXPECT_EQ(ReadFile(document), "<html>document</html>");
    EXPECT_NE(Narrow(c.Response()->Filename), document);
    EXPECT_EQ(c.BodyText(), "program");
  }
  // A 404 page of the response's own: its file, and the status stays.
  {
    CgiConnection c;
    c.user->SendErrorPage(404, "Not found", "none here");
    const std::string page = Narrow(c.Response()->Filename);
    Finished done(c, "\r\nprogram");
    c.user->OnCGIDone(0, nullptr);
    EXPECT_EQ(c.Response()->StatusCode, 404);
    EXPECT_EQ(Narrow(c.Response()->Filename), page);
    EXPECT_EQ(c.BodyText(), "program");
  }
  // Headers only: a file the host named stays the body, unwritten.
  {
    CgiConnection c;
    const std::string hostFile = c.root.Path() + "/host.txt";
    WriteFile(hostFile, "host's");
    c.Response()->put_Filename(CBstrString(hostFile.c_str()));
    Finished done(c, "X: 1\r\n\r\n");
    c.user->OnCGIDone(0, nullptr);
    EXPECT_EQ(Narrow(c.Response()->Filename), hostFile);
    EXPECT_EQ(ReadFile(hostFile), "host's");
  }
}

TEST(CgiCompletion, OnlyTheCurrentRunOnceFinishedAndNeverInsideAnEvent) {
  CgiConnection c;
  // No run at all, or one whose worker has not finished: nothing happens.
  c.Response()->Delivery = Manual;
  c.user->OnCGIDone(0, nullptr);
  EXPECT_EQ(c.Response()->Delivery, Manual);
  Finished done(c, "\r\nbody");
  c.Response()->CgiRun->Finished = false;
  c.user->OnCGIDone(0, nullptr);
  EXPECT_EQ(c.Response()->Delivery, Manual);

  // Inside a host event of the connection it is held for later.
  c.Response()->CgiRun->Finished = true;
  c.user->EventDepth = 1;
  c.user->OnCGIDone(0, nullptr);
  EXPECT_TRUE(c.user->CompletionHeld);
  EXPECT_EQ(c.Response()->Delivery, Manual);
  c.user->EventDepth = 0;
  c.user->ReplayHeldCompletion();
  EXPECT_FALSE(c.user->CompletionHeld);
  c.user->OnCGIDone(0, nullptr);
  EXPECT_EQ(c.Response()->Delivery, Automatic);
  EXPECT_EQ(c.BodyText(), "body");
  EXPECT_FALSE(c.Response()->CgiRun);

  // Completed once: a second message finds nothing to complete.
  const size_t events = c.host.Calls().size();
  c.user->OnCGIDone(0, nullptr);
  EXPECT_EQ(c.host.Calls().size(), events);
}

TEST(CgiCompletion, AResponseAlreadySentKeepsItsHeadersAndBody) {
  CgiConnection c;
  c.Response()->put_Body(CBstrString("as sent"));
  c.user->Phase = HeadersQueued;
  Finished done(c, "X: 1\r\n\r\nprogram");
  c.user->OnCGIDone(0, nullptr);
  EXPECT_EQ(c.BodyText(), "as sent");
  EXPECT_EQ(c.ResponseHeader("x"), "<none>");
  EXPECT_EQ(c.host.Calls().back().name, "CGIStop");
  EXPECT_EQ(c.Response()->Delivery, Automatic);
}

}  // namespace
