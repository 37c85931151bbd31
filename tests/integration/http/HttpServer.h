// A started web server for tests that talk HTTP to it: the component made
// through DllGetClassObject, listening on an ephemeral loopback port, on a
// thread of its own that pumps messages (the server's thread), serving a
// document root in a temporary folder. An optional callback host records
// every event and lets a test act inside them. Clients run on the test's
// thread: raw sockets (RawClient), curl (Curl), or real programs through
// harness::Run.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/BstrString.h"
#include "engine/WebUser.h"
#include "rynplat/com.h"
#include "rynplat/win.h"
#include "rynplat/winsock.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/tls/ChildProcess.h"
#include "tests/unit/server/EventHosts.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace httptest {

constexpr int kWaitMs = 10000;  // bound of every wait; normally far shorter

inline std::string Narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s.push_back(static_cast<char>(b[i] < 0x80 ? b[i] : '?'));
  return s;
}

inline const char* ModeName(ThreadTypes mode) {
  return mode == NoThreads ? "NoThreads" : mode == SafeThreads ? "SafeThreads" : "FullThreads";
}

// The name suffix of a test whose parameter is the threading mode.
inline std::string ModeLabel(const ::testing::TestParamInfo<ThreadTypes>& info) { return ModeName(info.param); }

// A file's bytes ("" when it cannot be read).
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// A temporary folder, removed with everything in it at the end.

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "ryn-http-XXXXXX";
    Path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    if (!Path.empty())
      ::nftw(Path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Writes a file under the folder (its folders made as needed); its path.
  std::string Write(const std::string& relative, const std::string& content) const {
    std::string path = Path + "/" + relative;
    for (size_t at = Path.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
      ::mkdir(path.substr(0, at).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string Path;
};

// Bytes 0..n-1 of a text that tells every offset apart.
inline std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The current request's FullURI and body text, as the host reads them.
inline std::string RequestUri(IWebUser* user) {
  ryn::ComPtr<IWebRequest> request;
  CBstrString uri;
  if (SUCCEEDED(user->get_Request(&request)) && request) request->get_FullURI(uri.Receive());
  return Narrow(uri);
}
inline std::string RequestBody(IWebUser* user) {
  ryn::ComPtr<IWebRequest> request;
  CBstrString body;
  if (SUCCEEDED(user->get_Request(&request)) && request) request->get_Body(body.Receive());
  return Narrow(body);
}

// ---------------------------------------------------------------------------
// The callback host

struct Event {
  std::string name;
  IWebUser* user;  // identity only: no reference held
  DWORD thread;
  std::string uri;  // the request's FullURI when the event has a request
  LONG value;       // StateChange's old state, UserAuthenticate's type
};

// What a hook sees of an event; it may answer through action and response.
struct EventCall {
  const char* name;
  IWebUser* user;
  WebActions* action;     // UserConnected, UserAuthenticate
  BSTR script;            // RunScript's ScriptData
  BSTR* response;         // RunScript's ResponseData
  LONG value;

  bool Is(const char* event) const { return std::strcmp(name, event) == 0; }
};

// The callback object of the server's own event tests, recording through a
// hook of ours instead.
class EventHost : public evtest::NotifyHost {
 public:
  HRESULT STDMETHODCALLTYPE UserConnected(IrynWebServerCom*, IWebUser* u, WebActions* action) override {
    return On({"UserConnected", u, action, nullptr, nullptr, 0});
  }
  HRESULT STDMETHODCALLTYPE UserDisconnected(IrynWebServerCom*, IWebUser* u) override {
    return On({"UserDisconnected", u, nullptr, nullptr, nullptr, 0});
  }
  HRESULT STDMETHODCALLTYPE RequestHeaders(IrynWebServerCom*, IWebUser* u) override {
    return On({"RequestHeaders", u, nullptr, nullptr, nullptr, 0});
  }
  HRESULT STDMETHODCALLTYPE RequestDone(IrynWebServerCom*, IWebUser* u) override {
    return On({"RequestDone", u, nullptr, nullptr, nullptr, 0});
  }
  HRESULT STDMETHODCALLTYPE ResponseDone(IrynWebServerCom*, IWebUser* u) override {
    return On({"ResponseDone", u, nullptr, nullptr, nullptr, 0});
  }
  HRESULT STDMETHODCALLTYPE StateChange(IrynWebServerCom*, IWebUser* u, StatesEnum old) override {
    return On({"StateChange", u, nullptr, nullptr, nullptr, old});
  }
  HRESULT STDMETHODCALLTYPE RunScript(IrynWebServerCom*, IWebUser* u, BSTR data, BSTR* response) override {
    return On({"RunScript", u, nullptr, data, response, 0});
  }
  HRESULT STDMETHODCALLTYPE UserAuthenticate(IrynWebServerCom*, IWebUser* u, WebAuthenticationTypes type,
                                             WebActions* action) override {
    return On({"UserAuthenticate", u, action, nullptr, nullptr, type});
  }

  // Runs inside every event, on the thread that fires it, after recording.
  void SetHook(std::function<void(EventCall&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // The names of the recorded events, except StateChange, joined by blanks.
  std::string Names(bool withStates = false) {
    std::string s;
    for (const Event& e : Events()) {
      if (!withStates && e.name == "StateChange") continue;
      s += (s.empty() ? "" : " ") + e.name;
    }
    return s;
  }
  size_t Count(const std::string& name) {
    size_t n = 0;
    for (const Event& e : Events()) n += e.name == name ? 1 : 0;
    return n;
  }
  // Waits (bounded) until `name` was recorded `n` times: UserDisconnected
  // comes after the user left the users list.
  bool WaitFor(const std::string& name, size_t n) {
    for (int i = 0; i < kWaitMs / 5; ++i) {
      if (Count(name) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }


 private:
  HRESULT On(EventCall call) {
    Event e{call.name, call.user, GetCurrentThreadId(), "", call.value};
    if (call.user && !call.Is("UserConnected")) e.uri = RequestUri(call.user);
    std::function<void(EventCall&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      hook = hook_;
    }
    if (hook) hook(call);
    return S_OK;
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(EventCall&)> hook_;
};

// ---------------------------------------------------------------------------
// The server on its own thread

struct ServerOptions {
  ThreadTypes threads = NoThreads;
  bool listing = false;
  EventHost* host = nullptr;
  // Runs on the server's thread before Start (Secure and its certificate,
  // Timeout, ...).
  std::function<void(IrynWebServerCom*)> configure;
};

class HttpServer {
  static constexpr HRESULT kNotStarted = static_cast<HRESULT>(0x8000000A);

 public:
  explicit HttpServer(ServerOptions options) : options_(std::move(options)) {
    tasksReady_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return startResult_ != kNotStarted; });
  }
  ~HttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    SetEvent(tasksReady_);
    thread_.join();
    CloseHandle(tasksReady_);
    // A connection thread may still be inside an event that took the host
    // before the server let go of it: the host must outlive that event.
    for (int i = 0; options_.host && options_.host->refs.load() > 1 && i < kWaitMs / 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  HRESULT StartResult() const { return startResult_; }
  int Port() const { return port_; }
  const TempFolder& Root() const { return root_; }
  ThreadTypes Mode() const { return options_.threads; }

  // Runs fn on the server's thread and waits until it has run.
  void OnServerThread(const std::function<void(IrynWebServerCom*)>& fn) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([&] {
        fn(server_);
        done = true;
      });
    }
    SetEvent(tasksReady_);
    for (int i = 0; i < kWaitMs / 5 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done.load()) << "the server's thread did not run the task";
  }

  // The users the server lists now, each with a reference.
  std::vector<ryn::ComPtr<IWebUser>> Users() {
    std::vector<ryn::ComPtr<IWebUser>> users;
    OnServerThread([&](IrynWebServerCom* s) {
      ryn::ComPtr<IWebUsers> list;
      s->get_Users(&list);
      SHORT n = 0;
      list->get_Count(&n);
      for (SHORT i = 0; i < n; ++i) {
        ryn::ComPtr<IWebUser> user;
        if (SUCCEEDED(list->get_Item(i, &user)) && user) users.push_back(user);
      }
    });
    return users;
  }

  // Waits (bounded) until the server lists `n` users.
  bool WaitForUsers(size_t n) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
      if (Users().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Runs fn on the thread that serves the user's connection, with the user
  // object itself (ticks, socket state).
  static HRESULT OnServingThread(IWebUser* user, const std::function<void(CWebUser*)>& fn) {
    auto* impl = static_cast<CWebUser*>(user);
    return impl->CallOnServingThread([&]() -> HRESULT {
      fn(impl);
      return S_OK;
    });
  }

 private:
  void Serve() {
    IClassFactory* factory = nullptr;
    HRESULT hr = DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
      hr = factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&server_));
      factory->Release();
    }
    if (SUCCEEDED(hr)) {
      if (options_.configure) options_.configure(server_);
      server_->put_DocumentRoot(CBstrString(root_.Path.c_str()));
      server_->put_BindIP(CBstrString("127.0.0.1"));
      server_->put_Port(0);
      server_->put_Threads(options_.threads);
      server_->put_AllowBrowsing(options_.listing ? VARIANT_TRUE : VARIANT_FALSE);
      if (options_.host) server_->putref_Notification(options_.host);
      hr = server_->Start();
    }
    if (SUCCEEDED(hr)) {
      sockaddr_in a{};
      int length = sizeof a;
      ws::getsockname(static_cast<CrynWebServerCom*>(server_)->ListeningSocket->SocketHandle,
                      reinterpret_cast<sockaddr*>(&a), &length);
      port_ = ntohs(a.sin_port);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      startResult_ = hr;
    }
    started_.notify_all();

    for (;;) {
      std::deque<std::function<void()>> tasks;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
        stop = stop_;
      }
      for (auto& task : tasks) task();
      if (stop) break;
      MsgWaitForMultipleObjects(1, &tasksReady_, FALSE, 100, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
    if (server_) {
      server_->Stop();
      server_->putref_Notification(nullptr);
      server_->Release();
      server_ = nullptr;
    }
  }

  ServerOptions options_;
  TempFolder root_;
  IrynWebServerCom* server_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable started_;
  HRESULT startResult_ = kNotStarted;
  int port_ = 0;
  bool stop_ = false;
  HANDLE tasksReady_ = nullptr;
  std::deque<std::function<void()>> tasks_;
};

// The address of a path on the server.
inline std::string Url(const HttpServer& server, const std::string& path, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// ---------------------------------------------------------------------------
// curl

// One answer as curl received it.
struct Answer {
  int status = 0;
  std::string head;  // the header block as received
  std::string body;
  bool Has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool HasName(const std::string& lowerName) const {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + lowerName + ":") != std::string::npos;
  }
};

// One transfer of curl from the server; `extra` goes before the address.
inline Answer Curl(const HttpServer& server, const std::string& path, std::vector<std::string> extra = {}) {
  TempFolder out;
  const std::string head = out.Path + "/head", body = out.Path + "/body";
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-D", head, "-o", body, "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(Url(server, path));
  harness::Command r = harness::Run(argv, "", 90);
  EXPECT_EQ(r.Status, 0) << r.Output;
  return {std::atoi(r.Output.c_str()), ReadText(head), ReadText(body)};
}

// ---------------------------------------------------------------------------
// A host that answers requests itself

// A started server in the threading mode of the test's parameter whose host
// (Host, an EventHost) hands every RequestDone to OnRequestDone, on the
// thread that fires it: the host of a test that runs a gateway for some
// paths.
template <class Host = EventHost>
class RequestDoneTest : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void SetUp() override {
    host_.SetHook([this](EventCall& call) {
      if (call.Is("RequestDone")) RequestDone(call.user);
    });
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, {}});
    ASSERT_EQ(server_->StartResult(), S_OK);
  }
  void TearDown() override {
    server_.reset();
    host_.SetHook({});
  }

  // The request of the user is read; `path` is its URI.
  virtual void OnRequestDone(IWebUser* user, IWebResponse* response, const std::string& path) = 0;

  // What a gateway host does first: the default answer (a 404 for a path
  // that names no document) gives way to the gateway's.
  static void ClearDefaultAnswer(IWebResponse* response, const char* body = nullptr) {
    ryn::ComPtr<IWebHeaders> headers;
    response->get_Headers(&headers);
    headers->RemoveAll();
    response->put_StatusCode(OK);
    response->put_Body(CBstrString(body));
  }

  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    return Curl(*server_, path, std::move(extra));
  }

  Host host_;
  std::unique_ptr<HttpServer> server_;

 private:
  void RequestDone(IWebUser* user) {
    ryn::ComPtr<IWebRequest> request;
    ryn::ComPtr<IWebResponse> response;
    user->get_Request(&request);
    user->get_Response(&response);
    CBstrString uri;
    request->get_URI(uri.Receive());
    OnRequestDone(user, response.Get(), Narrow(uri));
  }
};

// ---------------------------------------------------------------------------
// A raw client

// One HTTP response as it came off the wire.
struct Response {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what arrives within ms; false at the end of the stream.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Reads until the server closes the connection (bounded); true when it did.
  bool ReadToClose(int ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) ReadSome(50);
    return eof_;
  }

  // The next response: headers, then a counted, chunked or (with no length)
  // until-close body. A response to HEAD has no body (`head`).
  Response Next(bool head = false, int ms = kWaitMs) {
    Response r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // False once the stream ended or the time is up.
    auto more = [&] { return std::chrono::steady_clock::now() < deadline && ReadSome(50); };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return r;
    std::string head_ = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = head_.find("\r\n");
    r.statusLine = head_.substr(0, lineEnd);
    if (r.statusLine.size() > 9) r.status = std::atoi(r.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      size_t from = lineEnd + 2;
      lineEnd = head_.find("\r\n", from);
      std::string line = head_.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace(name, line.substr(v));
    }
    if (head || r.status == 100 || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (r.Has("content-length")) {
      const size_t length = std::strtoull(r.Header("content-length").c_str(), nullptr, 10);
      while (pending_.size() < length)
        if (!more()) break;
      r.complete = pending_.size() >= length;
      r.body = pending_.substr(0, length);
      pending_.erase(0, r.body.size());
    } else if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t crlf;
        while ((crlf = pending_.find("\r\n")) == std::string::npos)
          if (!more()) return r;
        const size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
        while (pending_.size() < crlf + 2 + size + 2)
          if (!more()) return r;
        r.body += pending_.substr(crlf + 2, size);
        pending_.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;
      }
      r.complete = true;
    } else {
      ReadToClose(ms);
      r.body = pending_;
      pending_.clear();
      r.complete = eof_;
    }
    return r;
  }

  // Bytes received but not yet taken as a response.
  std::string& Pending() { return pending_; }
  bool AtEnd() const { return eof_; }

 private:
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace httptest
