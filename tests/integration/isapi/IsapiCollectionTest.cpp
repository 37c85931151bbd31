// The extension collection used from several threads at once, as a host
// changes it while connection threads look their extensions up.
#include <thread>

#include "gateway/ISAPIExtensions.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/isapi/IsapiHarness.h"
#include "tests/support/Variants.h"

using namespace isapitest;

namespace {

TEST(IsapiCollection, FirstReadsOnTwoThreadsGiveOneCollection) {
  // Only a server's first read can create the collection, so each round needs a new server to give
  // the two threads another chance to collide.
  for (int round = 0; round < 20; ++round) {
    CrynWebServerCom* server = nullptr;
    ASSERT_EQ(ryn::CreateObject(&server), S_OK);
    IISAPIExtensions* seen[2] = {nullptr, nullptr};
    std::thread other([&] { server->get_ISAPI(&seen[1]); });
    server->get_ISAPI(&seen[0]);
    other.join();
    EXPECT_EQ(seen[0], seen[1]);
    // Each read handed out a reference of its own, even when both pointers are equal.
    for (IISAPIExtensions* c : seen)
      if (c) c->Release();
    server->ReleaseObject();
  }
}

TEST(IsapiCollection, ChangedWhileOtherThreadsLookEntriesUp) {
  // Declared before the collection, so it is destroyed after it and the log path is set whenever a
  // library loads or ends.
  FixtureLog log;
  ryn::ComPtr<CISAPIExtensions> all;
  {
    CISAPIExtensions* c = nullptr;
    ASSERT_EQ(ryn::CreateObject(&c), S_OK);
    all = ryn::ComPtr<CISAPIExtensions>::Attach(c);
  }
  VARIANT noName = Missing();
  ryn::ComPtr<IISAPIExtension> kept;
  // This entry stays throughout, which is why the reader may count on index 0 and a count of at
  // least 1.
  ASSERT_EQ(all->Add(CBstrString(kExtension.c_str()), noName, &kept), S_OK);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      // Index 1 comes and goes, so finding nothing is fine; an entry found carries a reference to
      // give back.
      if (CISAPIExtension* e = all->AcquireFirst([](size_t i, CISAPIExtension*) { return i == 1; }))
        e->ReleaseObject();
      ryn::ComPtr<IISAPIExtension> item;
      VARIANT first = I4(0);
      EXPECT_EQ(all->get_Item(first, &item), S_OK);
      ryn::ComPtr<IUnknown> snapshot;
      EXPECT_EQ(all->get__NewEnum(&snapshot), S_OK);
      SHORT count = 0;
      all->get_Count(&count);
      EXPECT_GE(count, 1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(all->Add(CBstrString(kCalls.c_str()), noName, nullptr), S_OK);
    VARIANT second = I4(1);
    ASSERT_EQ(all->Remove(second), S_OK);
  }
  done = true;
  reader.join();
  // Counted after the join, because the reader may hold the last reference to a removed entry.
  EXPECT_EQ(log.Count("isapi_test_calls: TerminateExtension 0"), 50u);
}

}  // namespace
