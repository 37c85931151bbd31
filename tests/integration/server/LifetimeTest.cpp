// Who keeps the server object alive, and when it may go (server/LIFETIME.md):
// the connection gate prefers the server's destruction over new messages,
// the users collection outlives its server safely, a server whose last
// reference went on another thread is not revived by the listener's events,
// and Stop from another thread runs on the server's thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/WebUser.h"
#include "objects/WebSessions.h"
#include "rynplat/win.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/server/ServerTestUtil.h"
#include "tests/unit/server/EventHosts.h"
#include "transport/SimpleSSLSocket.h"

namespace {

using evtest::NotifyHost;
using srvtest::Connect;
using srvtest::kWaitMs;
using srvtest::MessageQueued;
using srvtest::PortOf;
using srvtest::Pump;

// Polls until `done` holds, for at most kWaitMs.
bool WaitFor(const std::function<bool()>& done) {
  for (DWORD waited = 0; waited < kWaitMs; ++waited) {
    if (done()) return true;
    ::usleep(1000);
  }
  return done();
}

CrynWebServerCom* NewServer() {
  CrynWebServerCom* server = nullptr;
  EXPECT_EQ(ryn::CreateObject(&server), S_OK);
  return server;
}

HRESULT StartOnLoopback(CrynWebServerCom* server) {
  CBstrString ip("127.0.0.1");
  server->put_BindIP(ip);
  server->put_Port(0);
  return server->Start();
}

// ---------------------------------------------------------------------------
// The gate

// A connection thread is inside a message; the server's destruction waits for
// the gate. From then on no new message gets in before the destruction had it.
TEST(ServerGate, WaitingWriterHoldsOffNewReaders) {
  CServerGate gate;
  std::shared_lock<std::shared_mutex> inside(gate.Mutex);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock<CGateMutex> exclusive(gate.Mutex);
    writerIn = true;
  });
  // Readers still get in until the writer waits; then none does.
  EXPECT_TRUE(WaitFor([&] {
    if (!gate.Mutex.try_lock_shared()) return true;
    gate.Mutex.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(writerIn.load());
  inside.unlock();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  ASSERT_TRUE(gate.Mutex.try_lock_shared());
  gate.Mutex.unlock_shared();
}

// Connection threads take the gate shared for every message, back to back,
// as a server under steady traffic sees it. Releasing the server waits for
// the messages being handled, not for the traffic to end: every thread still
// has messages left when it finds the server gone.
TEST(ServerRelease, NotHeldOffByConnectionTraffic) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 20000;
  CrynWebServerCom* server = NewServer();
  const LONG before = g_ServerInstanceCount;
  std::shared_ptr<CServerGate> gate = server->ConnectionGate;
  std::atomic<int> started{0};
  std::vector<int> left(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int n = kMessages;
      for (; n > 0; --n) {
        std::shared_lock<std::shared_mutex> hold(gate->Mutex);
        if (!gate->ServerAlive) break;
        if (n == kMessages) ++started;
        // A message's work: read the settings, as a connection does.
        for (int i = 0; i < 20; ++i) (void)server->CopyServerName();
      }
      left[t] = n;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started.load() == kThreads; }));
  server->ReleaseObject();
  EXPECT_EQ(g_ServerInstanceCount, before - 1);
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_GT(left[t], 0) << "thread " << t << " ran out of traffic first";
}

// ---------------------------------------------------------------------------
// The users collection

// The host reads its users collection on another thread while the server
// object goes: the collection's lock is its own, so nothing reads the server
// to lock or unlock (the sanitizer build sees any such race).
TEST(UsersCollection, ReadOnAnotherThreadWhileTheServerGoes) {
  for (int round = 0; round < 20; ++round) {
    CrynWebServerCom* server = NewServer();
    IWebUsers* users = nullptr;
    ASSERT_EQ(server->get_Users(&users), S_OK);
    std::atomic<bool> reading{false}, stop{false};
    std::thread reader([&] {
      for (int i = 0; i < 1000000 && !stop.load(); ++i) {
        SHORT count = -1;
        users->get_Count(&count);
        EXPECT_EQ(count, 0);
        IWebUser* user = nullptr;
        EXPECT_EQ(users->get_Item(0, &user), E_INVALIDARG);
        reading = true;
      }
    });
    ASSERT_TRUE(WaitFor([&] { return reading.load(); }));
    server->ReleaseObject();
    stop = true;
    reader.join();
    SHORT count = -1;
    EXPECT_EQ(users->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    users->Release();
  }
}

// ---------------------------------------------------------------------------
// A dying server

// Runs `during` on this thread, the server's, while the server is being
// destroyed: its last reference went on another thread, whose destruction
// waits for the gate that a stand-in connection thread holds. Afterwards the
// destruction is let through and this thread pumps until it is over (a
// listening server's destruction stops it on this thread).
void WhileDying(CrynWebServerCom* server, const std::function<void()>& during) {
  std::shared_ptr<CServerGate> gate = server->ConnectionGate;
  std::atomic<bool> holding{false}, letGo{false}, destroyed{false};
  std::thread connection([&] {
    std::shared_lock<std::shared_mutex> hold(gate->Mutex);
    holding = true;
    WaitFor([&] { return letGo.load(); });
  });
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  std::thread host([&] {
    server->ReleaseObject();
    destroyed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return server->m_refCount.value.load() == 0; }));
  during();
  letGo = true;
  EXPECT_TRUE(Pump([&] { return destroyed.load(); }));
  connection.join();
  host.join();
}

// The listener's handlers and the server's own events reached while the
// count is zero take no reference: nothing is accepted or fired, and the
// object is destroyed once.
TEST(DyingServer, ListenerAndServerEventsDoNotReviveIt) {
  struct Case {
    const char* name;
    bool listening;
    std::function<void(CrynWebServerCom*, int client)> during;
  } const cases[] = {
      {"OnAccept", true,
       [](CrynWebServerCom* s, int client) {
         s->OnAccept(0, s->ListeningSocket);
         pollfd p{client, POLLIN, 0};
         EXPECT_EQ(::poll(&p, 1, 100), 0) << "the client was accepted and let go";
       }},
      {"OnTimer", false, [](CrynWebServerCom* s, int) { s->OnTimer(1, nullptr); }},
      {"NotifyUserConnected", false,
       [](CrynWebServerCom* s, int) {
         CWebUser* user = nullptr;
         ASSERT_EQ(ryn::CreateObject(&user), S_OK);
         WebActions action = Allow;
         EXPECT_EQ(s->NotifyUserConnected(user, &action), 0);
         user->ReleaseObject();
       }},
      {"NotifySessionExpire", false,
       [](CrynWebServerCom* s, int) {
         CWebSessions* session = nullptr;
         ASSERT_EQ(ryn::CreateObject(&session), S_OK);
         EXPECT_EQ(s->NotifySessionExpire(session), 0);
         session->ReleaseObject();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrynWebServerCom* server = NewServer();
    NotifyHost host;
    server->putref_Notification(&host);
    // A session that the next tick expires.
    server->put_SessionTimeout(1);
    CWebSessions* session = nullptr;
    ASSERT_EQ(ryn::CreateObject(&session), S_OK);
    session->IdleSeconds = 5;
    server->AddSession(session);
    int client = -1;
    if (c.listening) {
      ASSERT_EQ(StartOnLoopback(server), S_OK);
      client = Connect(PortOf(server));  // waits in the backlog: nothing pumps yet
    }
    const LONG before = g_ServerInstanceCount;
    WhileDying(server, [&] { c.during(server, client); });
    EXPECT_EQ(g_ServerInstanceCount, before - 1);
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(host.refs, 1u);
    EXPECT_EQ(session->IdleSeconds, 5) << "nothing aged";
    session->ReleaseObject();
    if (client >= 0) ::close(client);
  }
}

// ---------------------------------------------------------------------------
// Stop

// Stop called on another thread (a connection thread whose host event stops
// the server) is carried out by the server's thread, which owns the
// listening socket's window and timer; the caller waits for it.
TEST(Stop, FromAnotherThreadRunsOnTheServersThread) {
  CrynWebServerCom* server = NewServer();
  server->put_Threads(FullThreads);
  ASSERT_EQ(StartOnLoopback(server), S_OK);
  const HWND window = server->ListeningSocket->NotifyWindow;
  std::atomic<bool> stopped{false};
  std::thread other([&] {
    EXPECT_EQ(server->Stop(), S_OK);
    stopped = true;
  });
  EXPECT_TRUE(WaitFor([] { return MessageQueued(WM_SERVER_STOP); }));
  EXPECT_FALSE(stopped.load());
  EXPECT_NE(server->ListeningSocket, nullptr);
  EXPECT_TRUE(Pump([&] { return stopped.load(); }));
  other.join();
  EXPECT_EQ(server->ListeningSocket, nullptr);
  EXPECT_FALSE(IsWindow(window));
  VARIANT_BOOL active = VARIANT_TRUE;
  server->get_Activated(&active);
  EXPECT_EQ(active, VARIANT_FALSE);

  // Stopped already: a second Stop from elsewhere has nothing to post.
  std::thread again([&] { EXPECT_EQ(server->Stop(), S_OK); });
  again.join();
  ASSERT_EQ(StartOnLoopback(server), S_OK);
  server->ReleaseObject();  // on the server's thread: stopped right here
}

}  // namespace
