// What the ISAPI tests share: the fixture libraries' log, curl, and a
// started server whose host runs an extension of its collection from
// RequestDone for every request under the extension's prefix.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/http/HttpServer.h"
#include "tests/integration/tls/ChildProcess.h"

namespace isapitest {

using namespace httptest;

const std::string kCalls = ISAPI_TEST_CALLS;
const std::string kPending = ISAPI_TEST_PENDING;
const std::string kExtension = ISAPI_TEST_EXTENSION;
const std::string kFilter = ISAPI_TEST_FILTER;
const std::string kBoth = ISAPI_TEST_BOTH;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

inline VARIANT Object(IDispatch* object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = object;  // borrowed: never cleared
  return v;
}

// The file the fixture libraries append their "<library>: <event>" lines to.
class FixtureLog {
 public:
  FixtureLog() : path_(folder_.Path + "/fixture.log") { setenv("RYN_ISAPI_FIXTURE_LOG", path_.c_str(), 1); }
  ~FixtureLog() { unsetenv("RYN_ISAPI_FIXTURE_LOG"); }
  FixtureLog(const FixtureLog&) = delete;
  FixtureLog& operator=(const FixtureLog&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }
  // Waits (bounded) until `line` was logged at least n times.
  bool WaitFor(const std::string& line, size_t n = 1) const {
    for (int i = 0; i < kWaitMs / 10; ++i) {
      if (Count(line) >= n) return true;
      usleep(10000);
    }
    return false;
  }
  void Clear() const { std::ofstream(path_, std::ios::trunc); }

 private:
  TempFolder folder_;
  std::string path_;
};

struct Answer {
  int status = 0;
  std::string head;  // the header block as received
  std::string body;
  bool Has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// curl against the server; `extra` goes before the address.
inline Answer Curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
  TempFolder out;
  const std::string head = out.Path + "/head", body = out.Path + "/body";
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-D", head, "-o", body, "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  harness::Command r = harness::Run(argv, "", 90);
  EXPECT_EQ(r.Status, 0) << r.Output;
  return {std::atoi(r.Output.c_str()), ReadText(head), ReadText(body)};
}

// A started server in the mode of the test's parameter. Requests whose path
// starts with the prefix of a loaded extension run it (the default answer
// gives way first); ISAPIExecute's result goes to LastResult.
class IsapiServerTest : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void SetUp() override {
    host_.SetHook([this](EventCall& call) {
      if (std::string(call.name) == "RequestDone") OnRequestDone(call.user);
    });
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, {}});
    ASSERT_EQ(server_->StartResult(), S_OK);
  }
  void TearDown() override {
    server_.reset();
    host_.SetHook({});
  }

  // Adds the library to the server's collection; requests under prefix run it.
  ryn::ComPtr<IISAPIExtension> Load(const std::string& prefix, const std::string& library) {
    ryn::ComPtr<IISAPIExtension> extension;
    server_->OnServerThread([&](IrynWebServerCom* s) {
      ryn::ComPtr<IISAPIExtensions> all;
      ASSERT_EQ(s->get_ISAPI(&all), S_OK);
      VARIANT noName = Missing();
      ASSERT_EQ(all->Add(CBstrString(library.c_str()), noName, &extension), S_OK);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[prefix] = extension;
    return extension;
  }
  // Requests under prefix run nothing more; the test's reference goes.
  void Forget(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_.erase(prefix);
  }
  // Runs fn with the server's collection on the server's thread.
  void WithCollection(const std::function<void(IISAPIExtensions*)>& fn) {
    server_->OnServerThread([&](IrynWebServerCom* s) {
      ryn::ComPtr<IISAPIExtensions> all;
      ASSERT_EQ(s->get_ISAPI(&all), S_OK);
      fn(all.Get());
    });
  }

  void OnRequestDone(IWebUser* user) {
    ryn::ComPtr<IWebRequest> request;
    ryn::ComPtr<IWebResponse> response;
    user->get_Request(&request);
    user->get_Response(&response);
    CBstrString uri;
    request->get_URI(uri.Receive());
    const std::string path = Narrow(uri);
    ryn::ComPtr<IISAPIExtension> extension;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [prefix, e] : routes_)
        if (path.rfind(prefix, 0) == 0) extension = e;
    }
    if (!extension) return;
    ryn::ComPtr<IWebHeaders> headers;
    response->get_Headers(&headers);
    headers->RemoveAll();
    response->put_StatusCode(OK);
    response->put_Body(nullptr);
    VARIANT which = Object(extension.Get());
    VARIANT missing = Missing();
    LastResult = response->ISAPIExecute(which, missing, missing);
  }

  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    return Curl(server_->Port(), path, std::move(extra));
  }

  FixtureLog log_;
  EventHost host_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<HRESULT> LastResult{S_OK};

 private:
  std::mutex mutex_;
  std::map<std::string, ryn::ComPtr<IISAPIExtension>> routes_;
};

inline std::string ModeLabel(const ::testing::TestParamInfo<ThreadTypes>& info) { return ModeName(info.param); }

}  // namespace isapitest
