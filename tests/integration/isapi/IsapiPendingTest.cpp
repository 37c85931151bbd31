// Requests that pend, through a started server in each threading mode: the
// pending fixture ends them from a thread of its own, or never, or calls
// back once they are over.
#include "tests/integration/isapi/IsapiHarness.h"

using namespace isapitest;

namespace {

const char* const kLate[] = {
    "isapi_test_pending: late GetServerVariable 0 87",
    "isapi_test_pending: late WriteClient 0 87",
    "isapi_test_pending: late ReadClient 0 87",
    "isapi_test_pending: late ServerSupportFunction 0 87",
};

class IsapiPending : public IsapiServerTest {
 protected:
  void SetUp() override {
    IsapiServerTest::SetUp();
    pending_ = Load("/pending", kPending);
  }
  // Every callback after the run's end failed without touching it.
  void ExpectLateCallbacksFailed() {
    for (const char* line : kLate) EXPECT_TRUE(log_.WaitFor(line)) << line;
  }
  // A pending request on a connection of its own.
  std::unique_ptr<RawClient> Start(const std::string& query) {
    auto client = std::make_unique<RawClient>(server_->Port());
    client->Send("GET /pending?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const size_t colon = query.find(':');
    EXPECT_TRUE(log_.WaitFor("isapi_test_pending: HttpExtensionProc " + query.substr(0, colon)));
    return client;
  }

  ryn::ComPtr<IISAPIExtension> pending_;
};

TEST_P(IsapiPending, AnsweredWhenItsThreadEndsTheSession) {
  // Also when the session ends before HttpExtensionProc returns.
  for (const char* query : {"end", "early"}) {
    const Answer a = Get(std::string("/pending?") + query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.body, "ended by its own thread") << query;
  }
  EXPECT_EQ(log_.Count("isapi_test_pending: session ended"), 2u);
}

TEST_P(IsapiPending, CallbacksAfterTheEndFail) {
  const Answer a = Get("/pending?late");
  EXPECT_EQ(a.body, "ended by its own thread");
  ExpectLateCallbacksFailed();
  // The connection goes on with its next request.
  EXPECT_EQ(Get("/pending?end").body, "ended by its own thread");
}

TEST_P(IsapiPending, NeverEndedEndsWhenTheClientGoes) {
  std::unique_ptr<RawClient> client = Start("never");
  linger abort{1, 0};
  setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.reset();
  ExpectLateCallbacksFailed();
  EXPECT_TRUE(server_->WaitForUsers(0));
}

TEST_P(IsapiPending, NeverEndedEndsAtStop) {
  std::unique_ptr<RawClient> client = Start("never");
  server_->OnServerThread([](IrynWebServerCom* s) { EXPECT_EQ(s->Stop(), S_OK); });
  ExpectLateCallbacksFailed();
  EXPECT_FALSE(client->Next(false, 2000).complete);
}

TEST_P(IsapiPending, RemovedDuringARunStaysLoadedUntilItsEnd) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "RemoveAll" : "Remove");
    if (all) pending_ = Load("/pending", kPending);
    log_.Clear();
    TempFolder go;
    const std::string file = go.Path + "/go";
    std::unique_ptr<RawClient> client = Start("hold:" + file);
    // The collection, the route and the test let go of the extension.
    Forget("/pending");
    WithCollection([&](IISAPIExtensions* collection) {
      if (all) {
        EXPECT_EQ(collection->RemoveAll(), S_OK);
      } else {
        VARIANT which = Object(pending_.Get());
        EXPECT_EQ(collection->Remove(which), S_OK);
      }
      SHORT count = -1;
      collection->get_Count(&count);
      EXPECT_EQ(count, 0);
    });
    pending_ = nullptr;
    EXPECT_EQ(log_.Count("isapi_test_pending: TerminateExtension 0"), 0u);
    EXPECT_EQ(log_.Count("isapi_test_pending: unloaded"), 0u);

    go.Write("go", "");
    const Response r = client->Next();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ended by its own thread");
    // The run's end let go of the library before the answer went out.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"isapi_test_pending: HttpExtensionProc hold",
                                                      "isapi_test_pending: session ended",
                                                      "isapi_test_pending: TerminateExtension 0",
                                                      "isapi_test_pending: unloaded"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, IsapiPending, ::testing::Values(NoThreads, FullThreads, SafeThreads), ModeLabel);

}  // namespace
