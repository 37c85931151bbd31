// What the ISAPI tests share: the fixture libraries' log and a started
// server whose host runs an extension of its collection from RequestDone for
// every request under the extension's prefix.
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
#include "tests/support/Variants.h"

namespace isapitest {

using namespace httptest;

const std::string kCalls = ISAPI_TEST_CALLS;
const std::string kPending = ISAPI_TEST_PENDING;
const std::string kExtension = ISAPI_TEST_EXTENSION;
const std::string kFilter = ISAPI_TEST_FILTER;
const std::string kBoth = ISAPI_TEST_BOTH;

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

// A started server in the mode of the test's parameter. Requests whose path
// starts with the prefix of a loaded extension run it (the default answer
// gives way first); ISAPIExecute's result goes to LastResult.
class IsapiServerTest : public RequestDoneTest<> {
 protected:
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

  void OnRequestDone(IWebUser*, IWebResponse* response, const std::string& path) override {
    ryn::ComPtr<IISAPIExtension> extension;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [prefix, e] : routes_)
        if (path.rfind(prefix, 0) == 0) extension = e;
    }
    if (!extension) return;
    ClearDefaultAnswer(response);
    VARIANT which = Object(extension.Get());
    VARIANT missing = Missing();
    LastResult = response->ISAPIExecute(which, missing, missing);
  }

  FixtureLog log_;
  std::atomic<HRESULT> LastResult{S_OK};

 private:
  std::mutex mutex_;
  std::map<std::string, ryn::ComPtr<IISAPIExtension>> routes_;
};

}  // namespace isapitest
