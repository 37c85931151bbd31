// Event delivery on a stopped server, called the way the engine will call
// it: the receiver choice, the arguments as fired, by-reference answers,
// failing sinks, a host that lets the server go inside an event, and the
// session list with its expiry driven tick by tick.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "engine/WebUser.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "objects/WebSessions.h"
#include "server/rynWebServerCom.h"
#include "tests/unit/server/EventHosts.h"

namespace {

using evtest::Advised;
using evtest::NotifyHost;
using evtest::RecordingSink;
using Ev = _IrynWebServerComEvents;

// The caller owns the one reference the object is created with and gives it back with
// ReleaseObject.
CrynWebServerCom* NewServer() {
  CrynWebServerCom* server = nullptr;
  EXPECT_EQ(ryn::CreateObject(&server), S_OK);
  return server;
}

// A user as the accept path leaves it: pointing at its server.
ryn::ComPtr<CWebUser> NewUser(CrynWebServerCom* server, LONG threads = NoThreads) {
  CWebUser* user = nullptr;
  EXPECT_EQ(ryn::CreateObject(&user), S_OK);
  user->Server = server;
  user->Threads = threads;
  // Attach takes over the reference from CreateObject without adding another, so the returned
  // pointer is the sole owner.
  return ryn::ComPtr<CWebUser>::Attach(user);
}

ryn::ComPtr<CWebSessions> NewSession(const char* id) {
  CWebSessions* s = nullptr;
  EXPECT_EQ(ryn::CreateObject(&s), S_OK);
  s->SetIdBytes(id);
  return ryn::ComPtr<CWebSessions>::Attach(s);
}

// Adds a reference and drops it again, because the release reports what remains: the count from
// before the call. The caller must hold a reference itself, or the release would destroy the
// session.
ULONG Refs(CWebSessions* s) {
  s->AddRefObject();
  return s->ReleaseObject();
}

// server is declared before user because the user is built from it. A test that lets the server go
// itself must set server to null.
struct Fixture {
  Fixture() : server(NewServer()), user(NewUser(server)) {}
  ~Fixture() {
    // The user is destroyed after this body, when the server may be gone already, so its pointer
    // is cut first.
    user->Server = nullptr;
    if (server) server->ReleaseObject();
  }
  CrynWebServerCom* server;
  ryn::ComPtr<CWebUser> user;
};

// Every event once, through the operation that raises it.
struct Raise {
  // The call returns what the engine hears: 1 to carry on, 0 when the server is gone or the event
  // could not be delivered.
  const char* name;
  DISPID id;
  std::function<int(CrynWebServerCom*, CWebUser*)> call;
};

// Built once and shared by the tests. The two BSTRs are static so that the lambdas can use them
// without a capture, and they last as long as the process. The order matters:
// NotificationObjectTakesEveryEventButSessionExpire finds CGIStop at index 8.
const std::vector<Raise>& AllEvents() {
  static BSTR script = SysAllocString(u"x = 1");
  static BSTR path = SysAllocString(u"/cgi/run");
  static const std::vector<Raise> events = {
      {"UserConnected", Ev::DISPID_UserConnected,
       [](CrynWebServerCom* s, CWebUser* u) {
         WebActions a = Allow;
         return s->NotifyUserConnected(u, &a);
       }},
      {"UserDisconnected", Ev::DISPID_UserDisconnected,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyUserDisconnected(u); }},
      {"RequestHeaders", Ev::DISPID_RequestHeaders,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyRequestHeaders(u); }},
      {"RequestDone", Ev::DISPID_RequestDone, [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyRequestDone(u); }},
      {"ResponseDone", Ev::DISPID_ResponseDone,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyResponseDone(u); }},
      {"StateChange", Ev::DISPID_StateChange,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyStateChange(u, ReceiveWait); }},
      {"RunScript", Ev::DISPID_RunScript,
       [](CrynWebServerCom* s, CWebUser* u) {
         // Starts as null; whatever a receiver puts there belongs to the caller and is freed here.
         BSTR response = nullptr;
         int r = s->NotifyRunScript(u, script, &response);
         SysFreeString(response);
         return r;
       }},
      {"CGIStart", Ev::DISPID_CGIStart,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyCGIStart(u, path, nullptr); }},
      {"CGIStop", Ev::DISPID_CGIStop, [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyCGIStop(u, VARIANT_TRUE); }},
      {"UserAuthenticate", Ev::DISPID_UserAuthenticate,
       [](CrynWebServerCom* s, CWebUser* u) {
         WebActions a = Allow;
         return s->NotifyUserAuthenticate(u, AuthNTLM, &a);
       }},
      {"UploadFilename", Ev::DISPID_UploadFilename,
       [](CrynWebServerCom* s, CWebUser* u) { return s->NotifyUploadFilename(u); }},
      {"SessionExpire", Ev::DISPID_SessionExpire,
       [](CrynWebServerCom* s, CWebUser*) {
         // The session ends with this lambda, so a pointer to it recorded by a sink is stale once
         // the call returns.
         auto session = NewSession("S");
         return s->NotifySessionExpire(session.Get());
       }},
  };
  return events;
}

// A request whose uploads hold two parts, for UploadFilename.
ryn::ComPtr<CWebRequestUploadPart> GiveUploads(CWebUser* user) {
  CWebRequest* request = nullptr;
  EXPECT_EQ(ryn::CreateObject(&request), S_OK);
  IWebRequestUploads* uploads = nullptr;
  EXPECT_EQ(request->get_Uploads(&uploads), S_OK);
  // Asking for the collection makes the request hold one. The reference handed out is dropped at
  // once, and request->Uploads stays usable below.
  uploads->Release();
  CWebRequestUploadPart* last = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ryn::CreateObject(&last), S_OK);
    // Nothing is released here: the reference from CreateObject stays with the collection's entry.
    // After the loop last is the second part, the one the event is expected to report.
    request->Uploads->Items.push_back(last);
  }
  if (user->Request) user->Request->ReleaseObject();  // the user's first request
  // The user takes over the creation reference, so the request is not released here.
  user->Request = request;
  return ryn::ComPtr<CWebRequestUploadPart>(last);
}

TEST(Events, EveryEventReachesEachSinkWithItsArgumentTypes) {
  Fixture f;
  auto lastPart = GiveUploads(f.user.Get());
  // Declared after the fixture and before the connections. Destruction runs backwards, so the
  // sinks are unadvised while both they and the server still exist.
  RecordingSink first, second;
  Advised a1(static_cast<IrynWebServerCom*>(f.server), &first);
  Advised a2(static_cast<IrynWebServerCom*>(f.server), &second);
  // The interface's own dispatch table supplies the expected types, so the test follows the
  // declared events and needs no second list.
  const ryn::DispatchTable& table = ryn::InterfaceTraits<_IrynWebServerComEvents>::table;

  for (const Raise& e : AllEvents()) {
    SCOPED_TRACE(e.name);
    first.calls.clear();
    second.calls.clear();
    EXPECT_EQ(e.call(f.server, f.user.Get()), 1);
    const ryn::DispMember* member = ryn::TableFindMember(table, e.id, DISPATCH_METHOD);
    ASSERT_NE(member, nullptr);
    for (RecordingSink* sink : {&first, &second}) {
      auto calls = sink->Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].id, e.id);
      // Must hold before the loop indexes types by the declared parameter count.
      ASSERT_EQ(calls[0].types.size(), member->cParams);
      for (UINT i = 0; i < member->cParams; ++i) {
        // CGIStop's VARIANT_BOOL goes out as a 16-bit integer.
        const VARTYPE expected = e.id == Ev::DISPID_CGIStop && i == 1 ? VARTYPE(VT_I2) : member->params[i].vt;
        EXPECT_EQ(calls[0].types[i], expected) << i;
      }
      // SessionExpire carries a session instead of the user, and that session no longer exists
      // here.
      if (e.id != Ev::DISPID_SessionExpire) {
        // The cast goes through IWebUser so that the pointer compared is the IDispatch base of
        // that very interface.
        EXPECT_EQ(calls[0].first, static_cast<IDispatch*>(static_cast<IWebUser*>(f.user.Get())));
      }
    }
    const evtest::SinkCall c = first.Calls()[0];
    switch (e.id) {
      case Ev::DISPID_StateChange: EXPECT_EQ(c.i4, ReceiveWait); break;
      case Ev::DISPID_RunScript: EXPECT_EQ(c.text, u"x = 1"); break;
      case Ev::DISPID_CGIStart: EXPECT_EQ(c.text, u"/cgi/run"); break;
      case Ev::DISPID_CGIStop: EXPECT_EQ(c.flag, VARIANT_TRUE); break;
      // Both the authentication type and the by-reference action land in i4. The action comes last
      // and wins, so Allow is the preset from the lambda.
      case Ev::DISPID_UserAuthenticate: EXPECT_EQ(c.i4, Allow); break;
      case Ev::DISPID_UploadFilename:
        EXPECT_EQ(c.object, static_cast<IDispatch*>(static_cast<IWebRequestUploadPart*>(lastPart.Get())));
        break;
      default: break;
    }
  }
  first.calls.clear();
  EXPECT_EQ(f.server->NotifyCGIStop(f.user.Get(), VARIANT_FALSE), 1);
  ASSERT_EQ(first.Calls().size(), 1u);
  // The type is checked as well because flag is 0 by default, and VARIANT_FALSE alone would not
  // prove that the argument arrived.
  EXPECT_EQ(first.Calls()[0].types[1], VT_I2);
  EXPECT_EQ(first.Calls()[0].flag, VARIANT_FALSE);
  // The arrays' copies and references are all given back.
  EXPECT_EQ(first.refs, 2u);
  EXPECT_EQ(Refs(NewSession("x").Get()), 1u);
}

TEST(Events, ByReferenceAnswersPassFromSinkToSinkPastAFailingOne) {
  Fixture f;
  RecordingSink writer, failing, last;
  failing.result = DISP_E_EXCEPTION;
  std::vector<LONG> seen;
  writer.onEvent = [&](DISPID, DISPPARAMS* p) {
    // Index 0 is the last declared argument, which is the action or the response in the events
    // raised here.
    VARIANT& v = p->rgvarg[0];
    if (v.vt == (VT_BYREF | VT_I4)) {
      seen.push_back(*v.plVal);
      *v.plVal = Deny;
    } else if (v.vt == (VT_BYREF | VT_BSTR)) {
      SysFreeString(*v.pbstrVal);  // a sink frees what it replaces
      *v.pbstrVal = SysAllocString(u"first");
    }
  };
  last.onEvent = [&](DISPID, DISPPARAMS* p) {
    VARIANT& v = p->rgvarg[0];
    if (v.vt == (VT_BYREF | VT_I4)) {
      seen.push_back(*v.plVal);
      *v.plVal = Allow;
    } else if (v.vt == (VT_BYREF | VT_BSTR)) {
      EXPECT_EQ(std::u16string(*v.pbstrVal), u"first");
      SysFreeString(*v.pbstrVal);
      *v.pbstrVal = SysAllocString(u"last");
    }
  };
  Advised a1(static_cast<IrynWebServerCom*>(f.server), &writer);
  Advised a2(static_cast<IrynWebServerCom*>(f.server), &failing);
  Advised a3(static_cast<IrynWebServerCom*>(f.server), &last);

  WebActions action = Deny;
  EXPECT_EQ(f.server->NotifyUserConnected(f.user.Get(), &action), 1);
  EXPECT_EQ(action, Allow);
  action = Allow;
  EXPECT_EQ(f.server->NotifyUserAuthenticate(f.user.Get(), AuthBasic, &action), 1);
  EXPECT_EQ(action, Allow);
  // First event: the writer sees the preset Deny and writes Deny, which the last sink sees and
  // turns into Allow. Second event: the writer sees the preset Allow and writes Deny, which the
  // last sink sees. That gives Deny, Deny, Allow, Deny.
  EXPECT_EQ(seen, (std::vector<LONG>{Deny, Deny, Allow, Deny}));
  // The failing sink was called for both events, and its error kept neither from reaching the sink
  // after it.
  EXPECT_EQ(failing.calls.size(), 2u);

  // Each text has one owner at a time: the writer frees this one, the last sink frees the
  // writer's, and the test frees what is left.
  BSTR response = SysAllocString(u"preset");
  CBstrString script("<% x %>");
  EXPECT_EQ(f.server->NotifyRunScript(f.user.Get(), script, &response), 1);
  EXPECT_EQ(std::u16string(response), u"last");
  SysFreeString(response);
}

TEST(Events, WithoutReceiversTheCallersPresetsStand) {
  Fixture f;
  WebActions action = Deny;
  EXPECT_EQ(f.server->NotifyUserAuthenticate(f.user.Get(), AuthBasic, &action), 1);
  EXPECT_EQ(action, Deny);
  BSTR response = SysAllocString(u"kept");
  BSTR before = response;
  EXPECT_EQ(f.server->NotifyRunScript(f.user.Get(), nullptr, &response), 1);
  // Compares pointers, not texts: without a receiver the BSTR must not even be reallocated.
  EXPECT_EQ(response, before);
  SysFreeString(response);
  for (const Raise& e : AllEvents()) EXPECT_EQ(e.call(f.server, f.user.Get()), 1) << e.name;
}

TEST(Events, NotificationObjectTakesEveryEventButSessionExpire) {
  Fixture f;
  // Without a part UploadFilename would fire nothing, and the host would count ten calls instead
  // of eleven.
  GiveUploads(f.user.Get());
  RecordingSink sink;
  // Connected beside the notification object to show that the object replaces the sinks for the
  // other events.
  Advised advised(static_cast<IrynWebServerCom*>(f.server), &sink);
  NotifyHost host;
  host.answer = Deny;
  host.result = E_FAIL;  // ignored
  f.server->putref_Notification(&host);

  for (const Raise& e : AllEvents()) EXPECT_EQ(e.call(f.server, f.user.Get()), 1) << e.name;
  auto calls = host.Calls();
  // AllEvents holds twelve events, and SessionExpire is the one that goes to the sink instead.
  ASSERT_EQ(calls.size(), 11u);
  for (const auto& c : calls) {
    EXPECT_NE(c.name, "SessionExpire");
    EXPECT_EQ(c.owner, static_cast<IrynWebServerCom*>(f.server));
    EXPECT_EQ(c.user, static_cast<IWebUser*>(f.user.Get()));
  }
  ASSERT_EQ(sink.Calls().size(), 1u);
  EXPECT_EQ(sink.Calls()[0].id, Ev::DISPID_SessionExpire);

  // Values as they are: the 16-bit success flag, the host's answers.
  EXPECT_EQ(f.server->NotifyCGIStop(f.user.Get(), VARIANT_FALSE), 1);
  EXPECT_EQ(host.Calls().back().value, VARIANT_FALSE);
  EXPECT_EQ(calls[8].name, "CGIStop");
  EXPECT_EQ(calls[8].value, VARIANT_TRUE);
  // The preset differs from the host's answer, so reading Deny afterwards proves that the answer
  // came back.
  WebActions action = Allow;
  EXPECT_EQ(f.server->NotifyUserAuthenticate(f.user.Get(), AuthNTLM, &action), 1);
  EXPECT_EQ(action, Deny);
  EXPECT_EQ(host.Calls().back().value, AuthNTLM);
  BSTR response = nullptr;
  EXPECT_EQ(f.server->NotifyRunScript(f.user.Get(), nullptr, &response), 1);
  EXPECT_EQ(std::u16string(response), u"from host");
  SysFreeString(response);

  // host is destroyed before the fixture, so the server has to drop its reference now and not in
  // its own destructor. The count of 1 confirms that it did.
  f.server->putref_Notification(nullptr);
  EXPECT_EQ(host.refs, 1u);
}

TEST(Events, UploadFilenameWithoutAPartFiresNothing) {
  Fixture f;
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(f.server), &sink);
  // Walks through the three stages at which a part can be absent: no request, no collection, no
  // items. Each must return 1, since nothing to report is not a failure.
  if (f.user->Request) f.user->Request->ReleaseObject();  // the user's first request
  f.user->Request = nullptr;
  EXPECT_EQ(f.server->NotifyUploadFilename(f.user.Get()), 1);  // no request
  CWebRequest* request = nullptr;
  ASSERT_EQ(ryn::CreateObject(&request), S_OK);
  f.user->Request = request;
  EXPECT_EQ(f.server->NotifyUploadFilename(f.user.Get()), 1);  // no uploads collection
  IWebRequestUploads* uploads = nullptr;
  request->get_Uploads(&uploads);
  // Drops only the reference handed out; the request keeps the collection, which is now present
  // but empty.
  uploads->Release();
  EXPECT_EQ(f.server->NotifyUploadFilename(f.user.Get()), 1);  // empty collection
  EXPECT_TRUE(sink.Calls().empty());
}

// The host releases its last reference to the server inside RequestDone:
// the engine hears 0, on the server's thread and on a connection's own.
TEST(Events, HostReleasingTheServerInsideAnEventGetsZero) {
  for (LONG threads : {NoThreads, FullThreads}) {
    SCOPED_TRACE(threads);
    CrynWebServerCom* server = NewServer();
    auto user = NewUser(server, threads);
    RecordingSink sink;
    Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
    sink.onEvent = [&](DISPID id, DISPPARAMS*) {
      if (id == Ev::DISPID_RequestDone) {
        // Must come before the release: unadvising later, from the destructor, would reach a
        // server that no longer exists.
        advised.Unadvise();
        server->ReleaseObject();
      }
    };
    // Taken after the server was created, so its destruction shows as exactly one less.
    const LONG before = g_ServerInstanceCount;
    // Neither of the two answers, so a result that was never set cannot pass for 0.
    int result = -1;
    if (threads == NoThreads) {
      result = server->NotifyRequestDone(user.Get());
    } else {
      // The connection's own thread raises the event; joining it makes result safe to read.
      std::thread t([&] { result = server->NotifyRequestDone(user.Get()); });
      t.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(user->EventResult, 0);
    EXPECT_EQ(g_ServerInstanceCount, before - 1);
    EXPECT_EQ(sink.refs, 1u);
  }
}

// The host's last release reached zero on the server's thread, whose
// destruction now waits for the gate, while a connection thread inside one of
// its messages (holding the gate) raises an event: the dying server is not
// revived (and destroyed twice), nothing is fired, and the caller gets 0.
TEST(Events, EventRaisedWhileTheServerIsBeingDestroyedFiresNothing) {
  CrynWebServerCom* server = NewServer();
  auto user = NewUser(server, FullThreads);
  // Gives the user the same gate that the server's destruction waits for.
  user->ServerGate = server->ConnectionGate;
  NotifyHost host;
  server->putref_Notification(&host);
  const LONG before = g_ServerInstanceCount;

  std::atomic<bool> holding{false}, dying{false};
  int result = -1;
  std::thread connection([&] {
    user->ConnectionThreadId = GetCurrentThreadId();
    std::shared_lock<std::shared_mutex> hold(user->ServerGate->Mutex);
    // Makes the held lock reachable from the user during the event. It is reset before the lock
    // leaves scope, so the pointer never outlives it.
    user->GateHold = &hold;
    // Signals only once the gate is held, so the release cannot start first and take the gate for
    // itself.
    holding = true;
    while (!dying.load()) std::this_thread::yield();
    result = server->NotifyRequestDone(user.Get());
    user->GateHold = nullptr;
  });
  while (!holding.load()) std::this_thread::yield();
  // Needs its own thread, because the release blocks for as long as the connection holds the gate.
  std::thread host_release([&] { server->ReleaseObject(); });
  while (server->m_refCount.value.load() != 0) std::this_thread::yield();
  // Set once the count is zero, so the event is certain to be raised while the server is dying.
  dying = true;
  // The connection's end gives up the gate, and only then can the releasing thread finish.
  connection.join();
  host_release.join();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(host.Calls().empty());
  // Exactly one less: a revived and twice destroyed server would have counted down twice.
  EXPECT_EQ(g_ServerInstanceCount, before - 1);
  EXPECT_EQ(host.refs, 1u);
  user->Server = nullptr;
}

TEST(Events, SafeThreadsFromAnotherThreadWithoutListenerFailsAtOnce) {
  Fixture f;
  f.user->Threads = SafeThreads;
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(f.server), &sink);
  f.server->put_Timeout(120);
  int result = -1;
  std::thread t([&] { result = f.server->NotifyRequestDone(f.user.Get()); });
  t.join();
  EXPECT_EQ(result, 0);
  // On the server's own thread the same user's events run inline.
  EXPECT_EQ(f.server->NotifyRequestDone(f.user.Get()), 1);
  // Only the inline event arrived; the one from the other thread was dropped, not queued for
  // later.
  EXPECT_EQ(sink.Calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// Session list

TEST(SessionList, AddRemoveAndFind) {
  Fixture f;
  // Two sessions share one id, so finding and removing can show that the first listed one is
  // taken.
  auto a = NewSession("same");
  auto b = NewSession("same");
  a->IdleSeconds = 7;
  f.server->AddSession(a.Get());
  f.server->AddSession(a.Get());  // listed already: only the counter resets
  EXPECT_EQ(f.server->SessionList.size(), 1u);
  // One reference for the test and one for the list; the repeated add took no third.
  EXPECT_EQ(Refs(a.Get()), 2u);
  EXPECT_EQ(a->IdleSeconds, 0);
  b->IdleSeconds = 9;
  f.server->AddSession(b.Get());
  // A first add leaves the counter alone. Only adding a session that is already listed resets it,
  // as it did for a.
  EXPECT_EQ(b->IdleSeconds, 9);

  a->IdleSeconds = 4;
  CWebSessions* found = f.server->FindSession("same");
  EXPECT_EQ(found, a.Get());
  // FindSession returns a reference that the caller must release: test, list and result make 3. It
  // also counts as use and resets the idle time.
  EXPECT_EQ(Refs(a.Get()), 3u);
  EXPECT_EQ(a->IdleSeconds, 0);
  found->ReleaseObject();
  // Ids match exactly, in case and in length; a miss gives null.
  EXPECT_EQ(f.server->FindSession("SAME"), nullptr);
  EXPECT_EQ(f.server->FindSession("sam"), nullptr);

  f.server->RemoveSession("other");
  EXPECT_EQ(f.server->SessionList.size(), 2u);
  f.server->RemoveSession("same");  // the first of the two only
  ASSERT_EQ(f.server->SessionList.size(), 1u);
  EXPECT_EQ(f.server->SessionList[0], b.Get());
  EXPECT_EQ(Refs(a.Get()), 1u);

  b->IdleSeconds = 3;
  f.server->TouchSession(b.Get());
  EXPECT_EQ(b->IdleSeconds, 0);
  // The server's destruction releases what is still listed.
  f.server->ReleaseObject();
  // Keeps the fixture's destructor from releasing the server a second time.
  f.server = nullptr;
  EXPECT_EQ(Refs(b.Get()), 1u);
}

TEST(SessionList, ExpiryTickByTick) {
  // Each tick adds one, and a session expires once its count exceeds the timeout. With 5, tick
  // five brings it to 5, which stays, and tick six brings it to 6, which goes. With 32767, a start
  // of 32765 reaches 32771 after six ticks, but as a signed 16-bit number 32768 already reads as
  // -32768, so the limit is never passed.
  struct Case {
    SHORT timeout;
    uint16_t startIdle;
    int ticks;
    int expiresOnTick;  // 0: never within the ticks
    uint16_t idleAfter;  // when it never expires
  } const cases[] = {
      {0, 3, 50, 0, 3},            // expiry off: nothing ages
      {5, 0, 10, 6, 0},            // left alone: expires on the sixth tick
      {600, 0, 700, 601, 0},       // the default
      {-1, 0, 3, 1, 0},            // negative: the next tick
      {32767, 32765, 6, 0, 32771},  // the signed count wraps and never exceeds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    Fixture f;
    f.server->put_SessionTimeout(c.timeout);
    RecordingSink sink;
    Advised advised(static_cast<IrynWebServerCom*>(f.server), &sink);
    auto s = NewSession("id");
    // Set before the add, which keeps the counter of a session that is new to the list.
    s->IdleSeconds = c.startIdle;
    f.server->AddSession(s.Get());
    int expiredOn = 0;
    for (int tick = 1; tick <= c.ticks && !expiredOn; ++tick) {
      // Calls the timer handler directly, one tick per call, so no real time has to pass.
      f.server->OnTimer(1, nullptr);
      if (!sink.calls.empty()) expiredOn = tick;
    }
    EXPECT_EQ(expiredOn, c.expiresOnTick);
    if (expiredOn) {
      // s still holds the session, so the recorded pointer can be compared.
      EXPECT_EQ(sink.calls[0].first, static_cast<IDispatch*>(static_cast<IWebSessions*>(s.Get())));
      EXPECT_TRUE(f.server->SessionList.empty());
      EXPECT_EQ(Refs(s.Get()), 1u);
    } else {
      EXPECT_EQ(s->IdleSeconds, c.idleAfter);
    }
  }
}

TEST(SessionList, TwoExpireInOrderToTheSinksEvenWithNotification) {
  Fixture f;
  // After the first tick all three stand at 1, which does not exceed the timeout. The second
  // brings a and c to 2, while b, reset in between, only reaches 1.
  f.server->put_SessionTimeout(1);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(f.server), &sink);
  NotifyHost host;
  f.server->putref_Notification(&host);
  auto a = NewSession("a"), b = NewSession("b"), c = NewSession("c");
  for (auto* s : {a.Get(), b.Get(), c.Get()}) f.server->AddSession(s);
  f.server->OnTimer(1, nullptr);
  b->IdleSeconds = 0;  // in use: stays
  f.server->OnTimer(1, nullptr);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Events follow the order of the list, so a comes before c although b between them stays.
  EXPECT_EQ(calls[0].first, static_cast<IDispatch*>(static_cast<IWebSessions*>(a.Get())));
  EXPECT_EQ(calls[1].first, static_cast<IDispatch*>(static_cast<IWebSessions*>(c.Get())));
  ASSERT_EQ(f.server->SessionList.size(), 1u);
  EXPECT_EQ(f.server->SessionList[0], b.Get());
  EXPECT_TRUE(host.Calls().empty());
  // The server must let go of host before host is destroyed, which happens ahead of the fixture.
  f.server->putref_Notification(nullptr);
}

TEST(SessionList, HandlerReleasingTheServerEndsTheTick) {
  CrynWebServerCom* server = NewServer();
  // With a negative timeout all three sessions are due on the first tick, so the handler
  // interrupts a pass that still has work left.
  server->put_SessionTimeout(-1);
  RecordingSink sink;
  Advised advised(static_cast<IrynWebServerCom*>(server), &sink);
  sink.onEvent = [&](DISPID, DISPPARAMS*) {
    advised.Unadvise();
    server->ReleaseObject();
  };
  auto a = NewSession("a"), b = NewSession("b"), c = NewSession("c");
  for (auto* s : {a.Get(), b.Get(), c.Get()}) server->AddSession(s);
  server->OnTimer(1, nullptr);
  // The first handler let the server go, so b and c are not announced although they were due.
  EXPECT_EQ(sink.calls.size(), 1u);
  // Only the test's references remain: neither the list nor the interrupted tick kept one.
  for (auto* s : {a.Get(), b.Get(), c.Get()}) EXPECT_EQ(Refs(s), 1u);
}

}  // namespace
