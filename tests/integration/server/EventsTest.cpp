// Event delivery through a started server: SafeThreads marshalling from real
// connection threads (and from a thread standing in for one), its Timeout,
// Stop while an event waits, a host that lets the server go inside a
// connection event, a host that denies, and session expiry by the listening
// socket's own timer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/WebUser.h"
#include "objects/WebSessions.h"
#include "rynplat/win.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"
#include "tests/integration/server/ServerTestUtil.h"
#include "tests/unit/server/EventHosts.h"
#include "transport/SimpleSSLSocket.h"

extern "C" HRESULT DllCanUnloadNow();

namespace {

using evtest::Advised;
using evtest::NotifyHost;
using evtest::RecordingSink;
using Ev = _IrynWebServerComEvents;
using Clock = std::chrono::steady_clock;

using srvtest::Connect;
using srvtest::MessageQueued;
using srvtest::PortOf;
using srvtest::Pump;

CrynWebServerCom* StartedServer(LONG threads, SHORT timeout) {
  CrynWebServerCom* server = nullptr;
  EXPECT_EQ(ryn::CreateObject(&server), S_OK);
  server->put_Threads(static_cast<ThreadTypes>(threads));
  server->put_Timeout(timeout);
  CBstrString ip("127.0.0.1");
  server->put_BindIP(ip);
  server->put_Port(0);
  EXPECT_EQ(server->Start(), S_OK);
  return server;
}

size_t UserCount(CrynWebServerCom* server) { return server->Users->Size(); }

ryn::ComPtr<CWebUser> SafeUser(CrynWebServerCom* server) {
  CWebUser* user = nullptr;
  EXPECT_EQ(ryn::CreateObject(&user), S_OK);
  user->Server = server;
  user->Threads = SafeThreads;
  return ryn::ComPtr<CWebUser>::Attach(user);
}

// A real connection thread closes its connection; its UserDisconnected runs
// on the server's thread. Answers of marshalled events come back to the
// thread that raised them.
TEST(SafeThreadsEvents, RunOnTheServersThreadAndAnswerBack) {
  CrynWebServerCom* server = StartedServer(SafeThreads, 30);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  sink.onEvent = [](DISPID id, DISPPARAMS* p) {
    VARIANT& v = p->rgvarg[0];
    if (id == Ev::DISPID_UserAuthenticate) *v.plVal = Deny;
    if (id == Ev::DISPID_RunScript) {
      SysFreeString(*v.pbstrVal);
      *v.pbstrVal = SysAllocString(u"answer");
    }
  };
  const DWORD serverThread = GetCurrentThreadId();

  int fd = Connect(PortOf(server));
  ASSERT_TRUE(Pump([&] { return UserCount(server) == 1; }));
  ::close(fd);
  ASSERT_TRUE(Pump([&] { return sink.Count(Ev::DISPID_UserDisconnected) == 1 && UserCount(server) == 0; }));
  for (const auto& c : sink.Calls()) EXPECT_EQ(c.thread, serverThread) << c.id;

  auto user = SafeUser(server);
  std::atomic<bool> done{false};
  WebActions action = Allow;
  BSTR response = SysAllocString(u"preset");
  int results[3] = {-1, -1, -1};
  std::thread worker([&] {
    results[0] = server->NotifyUserAuthenticate(user.Get(), AuthBasic, &action);
    CBstrString script("s");
    results[1] = server->NotifyRunScript(user.Get(), script, &response);
    results[2] = server->NotifyUploadFilename(user.Get());  // no parts: nothing fired
    done = true;
  });
  EXPECT_TRUE(Pump([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(action, Deny);
  EXPECT_EQ(std::u16string(response), u"answer");
  SysFreeString(response);
  for (const auto& c : sink.Calls()) EXPECT_EQ(c.thread, serverThread) << c.id;
  EXPECT_EQ(sink.Count(Ev::DISPID_UploadFilename), 0u);

  user->Server = nullptr;
  advised.Unadvise();
  server->ReleaseObject();
}

// Timeout 0: the event is abandoned at once and never fired later, and a
// connection whose UserDisconnected was not delivered still ends.
TEST(SafeThreadsEvents, TimeoutZeroAbandonsTheEventForGood) {
  CrynWebServerCom* server = StartedServer(SafeThreads, 0);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  auto user = SafeUser(server);
  WebActions action = Allow;
  int result = -1;
  std::thread worker([&] { result = server->NotifyUserAuthenticate(user.Get(), AuthBasic, &action); });
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(MessageQueued(WM_EVENT_USERAUTHENTICATE));
  ryn::PumpMessages(50);
  EXPECT_EQ(sink.Count(Ev::DISPID_UserAuthenticate), 0u);

  int fd = Connect(PortOf(server));
  ASSERT_TRUE(Pump([&] { return UserCount(server) == 1; }));
  ::close(fd);
  ASSERT_TRUE(Pump([&] { return UserCount(server) == 0; }));
  ryn::PumpMessages(50);
  EXPECT_EQ(sink.Count(Ev::DISPID_UserDisconnected), 0u);

  user->Server = nullptr;
  user = nullptr;
  advised.Unadvise();
  server->ReleaseObject();
  EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
}

// The server's thread takes the event, but its handler outlasts Timeout: the
// poster gets 0 and what the handler writes goes nowhere of its; it does not
// leave while the handler still runs with the objects it lent to the event.
TEST(SafeThreadsEvents, HandlerOutlastingTimeoutWritesNothingOfTheCallers) {
  CrynWebServerCom* server = StartedServer(SafeThreads, 1);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  std::atomic<bool> returned{false};
  std::atomic<int> leftDuringHandler{0};
  sink.onEvent = [&](DISPID id, DISPPARAMS* p) {
    ::usleep(1300 * 1000);  // past the Timeout of one second
    if (returned.load()) ++leftDuringHandler;
    VARIANT& v = p->rgvarg[0];
    if (id == Ev::DISPID_UserAuthenticate) *v.plVal = Deny;
    if (id == Ev::DISPID_RunScript) {
      SysFreeString(*v.pbstrVal);
      *v.pbstrVal = SysAllocString(u"late");
    }
  };
  auto user = SafeUser(server);
  for (bool script : {false, true}) {
    returned = false;
    int result = -1;
    WebActions action = Allow;
    BSTR response = SysAllocString(u"mine");
    std::thread worker([&] {
      {
        if (script)
          result = server->NotifyRunScript(user.Get(), nullptr, &response);
        else
          result = server->NotifyUserAuthenticate(user.Get(), AuthBasic, &action);
      }
      returned = true;
    });
    ASSERT_TRUE(Pump([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(action, Allow);
    EXPECT_EQ(std::u16string(response), u"mine");
    SysFreeString(response);
  }
  EXPECT_EQ(sink.Calls().size(), 2u);
  EXPECT_EQ(leftDuringHandler.load(), 0);
  user->Server = nullptr;
  advised.Unadvise();
  server->ReleaseObject();
}

TEST(SafeThreadsEvents, StopReleasesAWaitingEventAtOnce) {
  CrynWebServerCom* server = StartedServer(SafeThreads, 120);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  auto user = SafeUser(server);
  std::atomic<int> result{-1};
  std::thread worker([&] { result = server->NotifyRequestDone(user.Get()); });
  for (int i = 0; i < 2000 && !MessageQueued(WM_EVENT_REQUESTDONE); ++i) ::usleep(1000);
  ASSERT_TRUE(MessageQueued(WM_EVENT_REQUESTDONE));
  const auto start = Clock::now();
  server->Stop();
  worker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result.load(), 0);
  ryn::PumpMessages(50);
  EXPECT_TRUE(sink.Calls().empty());
  // Stopped: later events fail at once too.
  std::thread again([&] { result = server->NotifyRequestDone(user.Get()); });
  again.join();
  EXPECT_EQ(result.load(), 0);
  user->Server = nullptr;
  advised.Unadvise();
  server->ReleaseObject();
}

// The host stops the server inside an event raised by a connection's thread:
// the event still answers 1 (the server lives on), and with SafeThreads the
// listening socket that delivered it is gone, so the next event fails at once.
TEST(ConnectionEvents, HostStoppingTheServerInsideAnEvent) {
  for (LONG threads : {SafeThreads, FullThreads}) {
    SCOPED_TRACE(threads);
    CrynWebServerCom* server = StartedServer(threads, 30);
    RecordingSink sink;
    Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
    sink.onEvent = [&](DISPID id, DISPPARAMS*) {
      if (id == Ev::DISPID_RequestDone) server->Stop();
    };
    auto user = SafeUser(server);
    user->Threads = threads;
    std::atomic<bool> done{false};
    int results[2] = {-1, -1};
    std::thread worker([&] {
      results[0] = server->NotifyRequestDone(user.Get());
      results[1] = server->NotifyResponseDone(user.Get());
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], threads == SafeThreads ? 0 : 1);
    EXPECT_EQ(server->ListeningSocket, nullptr);
    user->Server = nullptr;
    advised.Unadvise();
    server->ReleaseObject();
  }
}

// The host holds the last reference and drops it in UserDisconnected, which
// a connection thread raised while it handles its close. The server goes at
// once: the thread does not keep the gate while it waits (SafeThreads) or
// while it drops the event's reference (FullThreads).
TEST(ConnectionEvents, HostReleasingTheServerInsideUserDisconnectedDoesNotStall) {
  for (LONG threads : {SafeThreads, FullThreads}) {
    SCOPED_TRACE(threads);
    CrynWebServerCom* server = StartedServer(threads, 60);
    RecordingSink sink;
    auto advised = std::make_unique<Advised>(static_cast<IrynWebServerCom*>(server), &sink);
    std::atomic<DWORD> eventThread{0};
    sink.onEvent = [&](DISPID id, DISPPARAMS*) {
      if (id != Ev::DISPID_UserDisconnected) return;
      eventThread = GetCurrentThreadId();
      advised.reset();
      server->ReleaseObject();
    };
    const LONG before = g_ServerInstanceCount;
    int fd = Connect(PortOf(server));
    ASSERT_TRUE(Pump([&] { return UserCount(server) == 1; }));
    const auto start = Clock::now();
    ::close(fd);
    EXPECT_TRUE(Pump([&] { return g_ServerInstanceCount == before - 1; }));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    if (threads == SafeThreads)
      EXPECT_EQ(eventThread.load(), GetCurrentThreadId());
    else
      EXPECT_NE(eventThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
  }
}

TEST(ConnectionEvents, CallbackObjectThatDeniesClosesTheConnection) {
  CrynWebServerCom* server = StartedServer(FullThreads, 30);
  NotifyHost host;
  host.answer = Deny;
  server->putref_Notification(&host);
  int fd = Connect(PortOf(server));
  ASSERT_TRUE(Pump([&] { return !host.Calls().empty() && host.Calls().back().name == "UserConnected"; }));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_EQ(UserCount(server), 0u);
  ::close(fd);
  server->putref_Notification(nullptr);
  server->ReleaseObject();
  EXPECT_EQ(host.refs, 1u);
}

// The listening socket's own timer ticks age the sessions; a stopped server
// has no ticks, and after the next Start the counts go on.
TEST(SessionExpiry, DrivenByTheListenersTimer) {
  CrynWebServerCom* server = StartedServer(NoThreads, 30);
  server->put_SessionTimeout(2);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  CWebSessions* session = nullptr;
  ASSERT_EQ(ryn::CreateObject(&session), S_OK);
  server->AddSession(session);
  auto tick = [&] {
    ASSERT_TRUE(ryn::FireTimerNow(server->ListeningSocket->NotifyWindow, 1));
    ryn::PumpMessages(20, [&] { return false; });
  };
  tick();
  EXPECT_EQ(session->IdleSeconds, 1);
  server->Stop();
  EXPECT_EQ(session->IdleSeconds, 1);
  CBstrString ip("127.0.0.1");
  server->put_BindIP(ip);
  ASSERT_EQ(server->Start(), S_OK);
  tick();
  EXPECT_EQ(session->IdleSeconds, 2);
  EXPECT_TRUE(sink.Calls().empty());
  server->ListeningSocket->TickTimer(1);
  ASSERT_EQ(sink.Calls().size(), 1u);
  EXPECT_EQ(sink.Calls()[0].id, Ev::DISPID_SessionExpire);
  EXPECT_TRUE(server->SessionList.empty());
  session->ReleaseObject();
  advised.Unadvise();
  server->ReleaseObject();
}

}  // namespace
