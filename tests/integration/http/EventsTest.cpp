// The host's side of the engine through a started server in each threading
// mode: the order of the events of a request, Deny and Disconnect inside
// each event, Send and SendChunk from a thread of the host's, the script
// filter and chunks, exact lengths, sessions bound by cookie across two
// connections, and the idle close and the rate limit driven by ticks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/http/HttpServer.h"

using namespace httptest;

namespace {


ryn::ComPtr<IWebResponse> ResponseOf(IWebUser* user) {
  ryn::ComPtr<IWebResponse> response;
  user->get_Response(&response);
  return response;
}

// Kills the connection's one-second timer and zeroes its idle count, so
// that only the ticks the test drives count.
void StopClock(IWebUser* user) {
  HttpServer::OnServingThread(user, [](CWebUser* u) {
    u->ConnectionSocket->KillTimer(1);
    u->IdleSeconds = 0;
  });
}

void Tick(IWebUser* user) {
  HttpServer::OnServingThread(user, [](CWebUser* u) { u->ConnectionSocket->TickTimer(1); });
}

class Events : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void Start(std::function<void(IrynWebServerCom*)> configure = {}) {
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, std::move(configure)});
    ASSERT_EQ(server_->StartResult(), S_OK);
    server_->Root().Write("doc.txt", "0123456789");
  }
  void SetUp() override {}
  void TearDown() override {
    server_.reset();
    EXPECT_EQ(host_.refs.load(), 1u);
  }

  EventHost host_;
  std::unique_ptr<HttpServer> server_;
};

TEST_P(Events, OrderPerRequest) {
  Start();
  RawClient client(server_->Port());
  client.Send("GET /doc.txt HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.Next().status, 200);
  EXPECT_EQ(client.Next().status, 404);
  EXPECT_TRUE(client.ReadToClose());
  ASSERT_TRUE(host_.WaitFor("UserDisconnected", 1));
  EXPECT_EQ(host_.Names(),
            "UserConnected RequestHeaders RequestDone ResponseDone RequestHeaders RequestDone ResponseDone "
            "UserDisconnected");

  // Each request's events carry it; only state changes come between its
  // RequestDone and its ResponseDone, the last of them into Done.
  const std::vector<Event> events = host_.Events();
  std::vector<std::string> uris;
  bool answering = false;
  LONG lastOld = -1;
  for (const Event& e : events) {
    if (e.name == "RequestHeaders" || e.name == "RequestDone" || e.name == "ResponseDone") uris.push_back(e.uri);
    if (e.name == "RequestDone") answering = true, lastOld = -1;
    if (e.name == "StateChange" && answering) lastOld = e.value;
    if (e.name == "ResponseDone") {
      EXPECT_EQ(lastOld, ReceivingResponse);
      answering = false;
    }
    if (GetParam() == SafeThreads) EXPECT_EQ(e.thread, events.front().thread) << e.name;
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"/doc.txt", "/doc.txt", "/doc.txt", "/missing", "/missing", "/missing"}));
}

// Deny in UserConnected, and Disconnect inside each later event: the
// connection ends, UserDisconnected comes once (never for a denied user)
// and nothing follows it.
TEST_P(Events, DenyAndDisconnectInsideEachEvent) {
  Start();
  server_->Root().Write("script.htm", "a<%x%>b");
  const char* const events[] = {"UserConnected", "RequestHeaders", "RequestDone", "StateChange", "RunScript",
                                "ResponseDone"};
  for (const std::string target : events) {
    SCOPED_TRACE(target);
    host_.Clear();
    // Shared with the hook, which may outlive this round on another thread.
    auto acted = std::make_shared<std::atomic<bool>>(false);
    host_.SetHook([target, acted](EventCall& e) {
      if (e.Is("RequestHeaders")) {
        ryn::ComPtr<IWebResponse> response = ResponseOf(e.user);
        response->put_ScriptBegin(CBstrString("<%"));
        response->put_ScriptEnd(CBstrString("%>"));
      }
      // A state change of the answer, not one of the accept path.
      if (e.Is("StateChange") && e.value != Connected) return;
      if (!e.Is(target.c_str()) || acted->exchange(true)) return;
      if (e.action)
        *e.action = Deny;
      else
        EXPECT_EQ(e.user->Disconnect(), S_OK);
    });
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET /script.htm HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.ReadToClose());
    ASSERT_TRUE(server_->WaitForUsers(0));
    EXPECT_TRUE(acted->load());
    if (target == "UserConnected") {
      EXPECT_EQ(host_.Names(), "UserConnected");
    } else {
      EXPECT_TRUE(host_.WaitFor("UserDisconnected", 1));
      const std::string names = host_.Names();
      EXPECT_EQ(host_.Count("UserDisconnected"), 1u) << names;
      EXPECT_EQ(names.substr(names.size() - 16), "UserDisconnected") << names;
    }
  }
}

// Delivery Manual in RequestDone, then Send and SendChunk from a thread of
// the host's while the connection goes on serving.
TEST_P(Events, HostSendsFromAnotherThread) {
  Start();
  std::mutex mutex;
  std::vector<std::thread> hostThreads;
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestDone")) return;
    ryn::ComPtr<IWebResponse> response = ResponseOf(e.user);
    response->put_Delivery(Manual);
    const std::string uri = RequestUri(e.user);
    const bool chunks = uri == "/chunks";
    if (chunks) {
      response->put_TransferEncoding(ChunkedEncoding);
      response->put_Filename(nullptr);
      response->put_StatusCode(StatusCodes(200));
    }
    std::lock_guard<std::mutex> lock(mutex);
    hostThreads.emplace_back([response, chunks] {
      if (chunks) {
        for (const char16_t* piece : {u"one", u"", u"two", u"three"})
          EXPECT_EQ(response->SendChunk(CBstrString(piece)), S_OK);
      }
      EXPECT_EQ(response->Send(), S_OK);
      // Sent: a second Send on the same response is refused.
      EXPECT_NE(response->Send(), S_OK);
    });
  });
  RawClient client(server_->Port());
  client.Send("GET /doc.txt HTTP/1.1\r\n\r\nGET /chunks HTTP/1.1\r\n\r\n");
  Response first = client.Next();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "0123456789");
  Response second = client.Next();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(second.body, "onetwothree");
  EXPECT_TRUE(second.complete);
  // Both went out on the one connection, which is still open.
  client.Send("GET /doc.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Next().body, "0123456789");
  EXPECT_EQ(host_.Count("UserConnected"), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& t : hostThreads) t.join();
}

// Script blocks replaced by RunScript's answer, also across the pieces the
// pump reads; what the filter holds at the end goes out as text. The body
// is chunked in chunks of 255 bytes for HTTP/1.1, unframed for HTTP/1.0
// with the connection closing after it.
TEST_P(Events, ScriptFilterAndChunks) {
  Start();
  std::string big(65535, 'x');
  big += "<%y%>z";  // the begin marker straddles the pump's first read
  server_->Root().Write("big.htm", big);
  server_->Root().Write("tail.htm", "a<%x%>b<%");
  server_->Root().Write("open.htm", "a<%unfinished%");
  host_.SetHook([&](EventCall& e) {
    if (e.Is("RequestHeaders")) {
      ryn::ComPtr<IWebResponse> response = ResponseOf(e.user);
      response->put_ScriptBegin(CBstrString("<%"));
      response->put_ScriptEnd(CBstrString("%>"));
    }
    if (e.Is("RunScript")) {
      CBstrString answer(u"[");
      answer += e.script;
      answer += u"]";
      SysFreeString(*e.response);
      *e.response = answer.Detach();
    }
  });
  RawClient client(server_->Port());
  client.Send("GET /big.htm HTTP/1.1\r\n\r\nGET /tail.htm HTTP/1.1\r\n\r\nGET /open.htm HTTP/1.1\r\n\r\n");
  Response r = client.Next();
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, std::string(65535, 'x') + "[y]z");
  EXPECT_EQ(client.Next().body, "a[x]b<%");
  EXPECT_EQ(client.Next().body, "a<%unfinished%");
  EXPECT_EQ(host_.Count("RunScript"), 2u);

  // The framing on the wire: 300 bytes are a chunk of 255 and one of 45.
  server_->Root().Write("300.htm", std::string(300, 'q'));
  RawClient raw(server_->Port());
  raw.Send("GET /300.htm HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.ReadToClose());
  const std::string wire = raw.Pending();
  EXPECT_NE(wire.find("\r\n\r\nFF\r\n" + std::string(255, 'q') + "\r\n2D\r\n" + std::string(45, 'q') + "\r\n0\r\n\r\n"),
            std::string::npos)
      << wire;

  RawClient old(server_->Port());
  old.Send("GET /tail.htm HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response unframed = old.Next();
  EXPECT_FALSE(unframed.Has("transfer-encoding"));
  EXPECT_EQ(unframed.body, "a[x]b<%");
  EXPECT_TRUE(unframed.complete);  // read to the close: the connection ended it
}

// The pump sends exactly the announced length: a file that grew after the
// headers went out is cut there and the connection carries on; one that
// shrank ends the connection after what it had.
TEST_P(Events, ExactLengthWhenTheFileChanges) {
  Start();
  const std::string path = server_->Root().Write("changing.txt", "0123456789");
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestDone")) return;
    const std::string uri = RequestUri(e.user);
    if (uri == "/doc.txt") return;
    ryn::ComPtr<IWebResponse> response = ResponseOf(e.user);
    EXPECT_EQ(response->SendHeaders(), S_OK);
    server_->Root().Write("changing.txt", uri == "/changing.txt?grow" ? "0123456789abcdef" : "01234");
  });
  RawClient client(server_->Port());
  client.Send("GET /changing.txt?grow HTTP/1.1\r\n\r\nGET /doc.txt HTTP/1.1\r\n\r\n");
  Response grown = client.Next();
  EXPECT_EQ(grown.Header("content-length"), "10");
  EXPECT_EQ(grown.body, "0123456789");
  EXPECT_EQ(client.Next().body, "0123456789");

  server_->Root().Write("changing.txt", "0123456789");
  client.Send("GET /changing.txt?shrink HTTP/1.1\r\n\r\nGET /doc.txt HTTP/1.1\r\n\r\n");
  Response shrunk = client.Next();
  EXPECT_EQ(shrunk.Header("content-length"), "10");
  EXPECT_EQ(shrunk.body, "01234");
  EXPECT_FALSE(shrunk.complete);
  EXPECT_TRUE(client.ReadToClose());
}

// PauseReceive set in RequestHeaders holds the request right after the
// event, with or without a body; clearing it from another thread goes on
// where it stood.
TEST_P(Events, PauseInRequestHeadersHoldsTheRequest) {
  Start();
  std::mutex mutex;
  std::string bodies;
  host_.SetHook([&](EventCall& e) {
    if (e.Is("RequestHeaders")) EXPECT_EQ(e.user->put_PauseReceive(VARIANT_TRUE), S_OK);
    if (e.Is("RequestDone")) {
      const std::string body = RequestBody(e.user);
      std::lock_guard<std::mutex> lock(mutex);
      bodies += body + "|";
    }
  });
  RawClient client(server_->Port());
  client.Send("POST /doc.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /doc.txt HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server_->WaitForUsers(1));
  ryn::ComPtr<IWebUser> user = server_->Users()[0];
  for (LONG held : {ReadBody, RequestComplete}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(host_.WaitFor("RequestHeaders", held == ReadBody ? 1 : 2));
    LONG phase = 0;
    HttpServer::OnServingThread(user, [&](CWebUser* u) { phase = u->Phase; });
    EXPECT_EQ(phase, held);
    EXPECT_EQ(host_.Count("RequestDone"), held == ReadBody ? 0u : 1u);
    std::thread([&] { EXPECT_EQ(user->put_PauseReceive(VARIANT_FALSE), S_OK); }).join();
    Response r = client.Next();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(bodies, "hello||");
}

// Variables set on one connection reach another that presents its cookie;
// what the second connection held before joins them, without replacing a
// variable of the same name.
TEST_P(Events, SessionCookieBindsAndMergesAcrossConnections) {
  Start();
  auto text = [](IWebSessions* sessions) {
    std::string s;
    SHORT n = 0;
    sessions->get_Count(&n);
    for (SHORT i = 0; i < n; ++i) {
      ryn::ComPtr<IWebSession> item;
      VARIANT index;
      VariantInit(&index);
      index.vt = VT_I4;
      index.lVal = i;
      sessions->get_Item(index, &item);
      CBstrString name;
      item->get_Name(name.Receive());
      VARIANT value;
      VariantInit(&value);
      item->get_Value(&value);
      s += Narrow(name) + "=" + std::to_string(value.vt == VT_I4 ? value.lVal : -1) + " ";
      VariantClear(&value);
    }
    return s;
  };
  std::mutex mutex;
  std::map<std::string, std::string> seen;  // uri: the variables at RequestHeaders
  host_.SetHook([&](EventCall& e) {
    if (!e.Is("RequestHeaders")) return;
    const std::string uri = RequestUri(e.user);
    ryn::ComPtr<IWebSessions> sessions;
    ASSERT_EQ(e.user->get_SessionVars(&sessions), S_OK);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen[uri] = text(sessions);
    }
    auto add = [&](const char16_t* name, LONG v) {
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_I4;
      value.lVal = v;
      sessions->Add(CBstrString(name), value, nullptr);
    };
    if (uri == "/a1") add(u"a", 1), add(u"b", 9);
    if (uri == "/b1") add(u"b", 2), add(u"c", 3);
  });
  auto cookieOf = [](const Response& r) {
    const std::string c = r.Header("set-cookie");
    const size_t at = c.find("RAZUVUZOZIZE=");
    return at == std::string::npos ? std::string() : c.substr(at + 13, c.find(';', at) - at - 13);
  };
  RawClient a(server_->Port());
  a.Send("GET /a1 HTTP/1.1\r\n\r\n");
  const std::string id = cookieOf(a.Next());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_LE(id.size(), 80u);

  RawClient b(server_->Port());
  b.Send("GET /b1 HTTP/1.1\r\n\r\n");
  const std::string own = cookieOf(b.Next());
  EXPECT_NE(own, id);
  b.Send("GET /b2 HTTP/1.1\r\nCookie: x=1; RAZUVUZOZIZE=" + id + "; y=2\r\n\r\n");
  EXPECT_EQ(cookieOf(b.Next()), id);
  a.Send("GET /a2 HTTP/1.1\r\nCookie: RAZUVUZOZIZE=" + id + "\r\n\r\n");
  EXPECT_EQ(cookieOf(a.Next()), id);
  // An unknown id leaves the connection's session bound.
  a.Send("GET /a3 HTTP/1.1\r\nCookie: RAZUVUZOZIZE=12ab\r\n\r\n");
  EXPECT_EQ(cookieOf(a.Next()), id);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen["/a1"], "");
  EXPECT_EQ(seen["/b1"], "");
  EXPECT_EQ(seen["/b2"], "a=1 b=9 c=3 ");
  EXPECT_EQ(seen["/a2"], "a=1 b=9 c=3 ");
  EXPECT_EQ(seen["/a3"], "a=1 b=9 c=3 ");
}

// With Timeout 5 an idle connection closes at the fifth tick, not before.
TEST_P(Events, IdleCloseAtTimeoutByDrivenTicks) {
  Start([](IrynWebServerCom* s) { s->put_Timeout(5); });
  RawClient client(server_->Port());
  client.Send("GET /doc.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.Next().status, 200);
  std::vector<ryn::ComPtr<IWebUser>> users = server_->Users();
  ASSERT_EQ(users.size(), 1u);
  StopClock(users[0]);
  for (int tick = 1; tick <= 4; ++tick) {
    Tick(users[0]);
    client.ReadSome(0);
    EXPECT_FALSE(client.AtEnd()) << "closed at tick " << tick;
  }
  Tick(users[0]);
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_TRUE(server_->WaitForUsers(0));
}

// MaxTransferRate 1000: each tick lets 1000 more bytes go out, a burst of a
// second's worth at most; 0 or below means no limit.
TEST_P(Events, RateLimitByDrivenTicks) {
  std::atomic<LONG> rate{1000};
  host_.SetHook([&](EventCall& e) {
    if (e.Is("UserConnected")) e.user->put_MaxTransferRate(rate.load());
  });
  Start();
  const std::string body = Pattern(5000);
  server_->Root().Write("five.txt", body);
  for (LONG r : {1000, -1, 0}) {
    SCOPED_TRACE(r);
    rate = r;
    ASSERT_TRUE(server_->WaitForUsers(0));
    RawClient client(server_->Port());
    ASSERT_TRUE(server_->WaitForUsers(1));
    std::vector<ryn::ComPtr<IWebUser>> users = server_->Users();
    StopClock(users[0]);
    client.Send("GET /five.txt HTTP/1.1\r\n\r\n");
    if (r <= 0) {
      EXPECT_EQ(client.Next().body, body);
    } else {
      size_t total = 0;  // known once the headers are in
      int ticks = 0;
      for (; ticks < 20; ++ticks) {
        const size_t allowed = 1000 * static_cast<size_t>(ticks + 1);
        for (int i = 0; i < 200; ++i) {
          if (client.Pending().size() >= (total ? std::min(total, allowed) : allowed)) break;
          client.ReadSome(10);
          const size_t end = client.Pending().find("\r\n\r\n");
          if (end != std::string::npos) total = end + 4 + body.size();
        }
        EXPECT_LE(client.Pending().size(), allowed);
        if (total && client.Pending().size() == total) break;
        Tick(users[0]);
      }
      ASSERT_GT(total, 5000u);
      EXPECT_EQ(ticks, static_cast<int>((total + 999) / 1000) - 1);
      EXPECT_EQ(client.Pending().substr(total - body.size()), body);
      // Read where the pump counts, after the handler that sent the last piece.
      LONG sent = 0;
      HttpServer::OnServingThread(users[0], [&](CWebUser* u) { sent = u->BytesDownload; });
      EXPECT_EQ(static_cast<size_t>(sent), total);
    }
    users.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Http, Events, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

}  // namespace
