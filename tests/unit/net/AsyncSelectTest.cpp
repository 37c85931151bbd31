// WSAAsyncSelect over loopback: what is posted at selection, and the
// re-enabling rules of each event.
#include "Loopback.h"

#include <string>

using namespace nettest;

namespace {

class AsyncSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    Notes().clear();
    OnNote() = nullptr;
    window = MakeNoteWindow();
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    OnNote() = nullptr;
    DestroyWindow(window);
    Notes().clear();
  }
  int Select(SOCKET s, long events = FD_READ | FD_WRITE | FD_CLOSE) {
    return WSAAsyncSelect(s, window, kNotify, events);
  }
  static void WaitReadable(SOCKET s, u_long atLeast) {
    u_long n = 0;
    for (int i = 0; i < 500 && n < atLeast; ++i) {
      ASSERT_EQ(ioctlsocket(s, FIONREAD, &n), 0);
      if (n < atLeast) Sleep(2);
    }
    ASSERT_GE(n, atLeast);
  }
  std::vector<std::pair<int, int>> EventsOf(SOCKET s) {
    std::vector<std::pair<int, int>> r;
    for (const Note& n : Notes())
      if (n.socket == s) r.push_back({n.event, n.error});
    return r;
  }
  HWND window = nullptr;
};

// What a fresh selection posts at once, by the state of the connection.
TEST_F(AsyncSelect, SelectionPostsWhatAlreadyHolds) {
  using Events = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    void (*prepare)(Pair&);
    long mask;
    Events expected;
  };
  const Case cases[] = {
      {"idle connection: one FD_WRITE", [](Pair&) {}, FD_READ | FD_WRITE | FD_CLOSE, {{FD_WRITE, 0}}},
      {"data waiting: FD_WRITE and FD_READ",
       [](Pair& p) {
         SendAll(p.client, "abc");
         WaitReadable(p.server, 3);
       },
       FD_READ | FD_WRITE | FD_CLOSE,
       {{FD_WRITE, 0}, {FD_READ, 0}}},
      {"data waiting, FD_WRITE not selected",
       [](Pair& p) {
         SendAll(p.client, "abc");
         WaitReadable(p.server, 3);
       },
       FD_READ | FD_CLOSE,
       {{FD_READ, 0}}},
      {"peer closed with data unread: no FD_CLOSE yet",
       [](Pair& p) {
         SendAll(p.client, "abc");
         WaitReadable(p.server, 3);
         ws::shutdown(p.client, SD_SEND);
         Sleep(20);
       },
       FD_READ | FD_WRITE | FD_CLOSE,
       {{FD_WRITE, 0}, {FD_READ, 0}}},
      {"peer closed, nothing unread: FD_CLOSE 0",
       [](Pair& p) {
         ws::shutdown(p.client, SD_SEND);
         Sleep(20);
       },
       FD_READ | FD_WRITE | FD_CLOSE,
       {{FD_WRITE, 0}, {FD_CLOSE, 0}}},
      {"peer reset: FD_CLOSE 10054",
       [](Pair& p) {
         linger l{1, 0};
         ws::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l);
         closesocket(p.client);
         p.client = INVALID_SOCKET;
         Sleep(20);
       },
       FD_READ | FD_WRITE | FD_CLOSE,
       {{FD_CLOSE, WSAECONNRESET}}},
  };
  for (const Case& c : cases) {
    Notes().clear();
    Pair p;
    c.prepare(p);
    ASSERT_EQ(Select(p.server, c.mask), 0) << c.name;
    Pump(60);  // nothing more may follow
    EXPECT_EQ(EventsOf(p.server), c.expected) << c.name;
  }

  // A socket that is neither connected nor listening posts nothing.
  Notes().clear();
  SOCKET idle = ws::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(Select(idle, FD_ALL_EVENTS), 0);
  Pump(40);
  EXPECT_TRUE(Notes().empty());
  closesocket(idle);
}

TEST_F(AsyncSelect, ReadIsPostedOnceUntilRecv) {
  Pair p;
  ASSERT_EQ(Select(p.server), 0);
  SendAll(p.client, std::string(100, 'a'));
  ASSERT_TRUE(PumpFor(p.server, FD_READ));

  // More data without a recv: nothing new (this is how reads pause).
  SendAll(p.client, std::string(100, 'b'));
  WaitReadable(p.server, 200);
  Pump(50);
  EXPECT_EQ(Count(p.server, FD_READ), 1);

  // A partial recv re-enables, and data is still there: posted at once.
  char buf[4096];
  ASSERT_EQ(ws::recv(p.server, buf, 10, 0), 10);
  ASSERT_TRUE(PumpFor(p.server, FD_READ, 2));

  // Reading everything re-enables too, but nothing is there to report...
  ASSERT_EQ(ws::recv(p.server, buf, sizeof buf, 0), 190);
  Pump(50);
  EXPECT_EQ(Count(p.server, FD_READ), 2);
  // ...until new data arrives.
  SendAll(p.client, "x");
  ASSERT_TRUE(PumpFor(p.server, FD_READ, 3));
  // A recv that finds nothing answers 10035 and re-enables.
  ASSERT_EQ(ws::recv(p.server, buf, sizeof buf, 0), 1);
  EXPECT_EQ(ws::recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Count(p.server, FD_WRITE), 1);
  EXPECT_EQ(Count(p.server, FD_CLOSE), 0);
}

TEST_F(AsyncSelect, WriteIsPostedAgainOnlyAfterWouldBlock) {
  Pair p;
  int small = 16384;
  ws::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small);
  ws::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
  ASSERT_EQ(Select(p.server), 0);
  ASSERT_TRUE(PumpFor(p.server, FD_WRITE));
  SendAll(p.server, "hello");  // a send that succeeds arms nothing
  Pump(30);
  EXPECT_EQ(Count(p.server, FD_WRITE), 1);

  std::string chunk(65536, 'z');
  long total = 5;
  int i = 0;
  for (; i < 10000; ++i) {
    int r = ws::send(p.server, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (r == SOCKET_ERROR) break;
    total += r;
  }
  ASSERT_LT(i, 10000);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  Pump(30);
  EXPECT_EQ(Count(p.server, FD_WRITE), 1);  // no space yet

  // The peer drains; space frees; exactly one FD_WRITE.
  std::vector<char> buf(65536);
  for (long got = 0; got < total;) {
    int r = ws::recv(p.client, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(r, 0);
    got += r;
  }
  ASSERT_TRUE(PumpFor(p.server, FD_WRITE, 2));
  Pump(30);
  EXPECT_EQ(Count(p.server, FD_WRITE), 2);
}

TEST_F(AsyncSelect, CloseFollowsOnlyWhenTheDataIsRead) {
  Pair p;
  ASSERT_EQ(Select(p.server), 0);
  SendAll(p.client, "0123456789");
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  ASSERT_TRUE(PumpFor(p.server, FD_READ));
  Pump(40);
  EXPECT_EQ(Count(p.server, FD_CLOSE), 0);

  char buf[64];
  ASSERT_EQ(ws::recv(p.server, buf, 4, 0), 4);
  ASSERT_TRUE(PumpFor(p.server, FD_READ, 2));  // the rest is still there
  EXPECT_EQ(Count(p.server, FD_CLOSE), 0);

  ASSERT_EQ(ws::recv(p.server, buf, sizeof buf, 0), 6);
  ASSERT_TRUE(PumpFor(p.server, FD_CLOSE));
  EXPECT_EQ(LastError(p.server, FD_CLOSE), 0);
  EXPECT_EQ(ws::recv(p.server, buf, sizeof buf, 0), 0);
  Pump(40);
  EXPECT_EQ(Count(p.server, FD_CLOSE), 1);  // once
  EXPECT_EQ(Count(p.server, FD_READ), 2);
}

TEST_F(AsyncSelect, ResetWhileConnectedGives10054) {
  // The reset is reported by FD_CLOSE even when a recv or a send met it
  // first (they take the socket's error with them).
  enum class FirstSeenBy { Notification, Recv, Send };
  for (FirstSeenBy by : {FirstSeenBy::Notification, FirstSeenBy::Recv, FirstSeenBy::Send}) {
    SCOPED_TRACE(static_cast<int>(by));
    Notes().clear();
    Pair p;
    ASSERT_EQ(Select(p.server), 0);
    ASSERT_TRUE(PumpFor(p.server, FD_WRITE));
    linger l{1, 0};
    ws::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l);
    closesocket(p.client);
    p.client = INVALID_SOCKET;
    if (by != FirstSeenBy::Notification) {
      int err = WSAEWOULDBLOCK;
      for (int i = 0; i < 500 && err == WSAEWOULDBLOCK; ++i) {
        char c = 'x';
        int r = by == FirstSeenBy::Recv ? ws::recv(p.server, &c, 1, 0) : ws::send(p.server, &c, 1, 0);
        err = r < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;  // not there yet: try again
        if (err == WSAEWOULDBLOCK) Sleep(2);
      }
      ASSERT_EQ(err, WSAECONNRESET);
    }
    ASSERT_TRUE(PumpFor(p.server, FD_CLOSE));
    EXPECT_EQ(LastError(p.server, FD_CLOSE), WSAECONNRESET);
    Pump(30);
    EXPECT_EQ(Count(p.server, FD_CLOSE), 1);
  }
}

// Once FD_CLOSE has reported a reset, recv fails with 10054 for good: what
// was buffered before the reset is dropped, as the notification said.
TEST_F(AsyncSelect, AfterAResetRecvFailsWith10054) {
  for (bool selectedBefore : {true, false}) {
    SCOPED_TRACE(selectedBefore ? "selected before the reset" : "selected after it");
    Notes().clear();
    Pair p;
    if (selectedBefore) {
      ASSERT_EQ(Select(p.server), 0);
    }
    SendAll(p.client, "abc");
    WaitReadable(p.server, 3);
    linger l{1, 0};
    ws::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l);
    closesocket(p.client);
    p.client = INVALID_SOCKET;
    if (!selectedBefore) {
      Sleep(20);
      ASSERT_EQ(Select(p.server), 0);
    }
    ASSERT_TRUE(PumpFor(p.server, FD_CLOSE));
    EXPECT_EQ(LastError(p.server, FD_CLOSE), WSAECONNRESET);
    char buf[16];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ws::recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    }
    EXPECT_EQ(ws::send(p.server, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    Pump(30);
    EXPECT_EQ(Count(p.server, FD_CLOSE), 1);
  }
}

// A peek leaves the bytes where they are, so the re-enabled FD_READ follows
// at once, also when the peek got fewer bytes than it asked for.
TEST_F(AsyncSelect, PeekKeepsTheReadNotificationComing) {
  Pair p;
  ASSERT_EQ(Select(p.server, FD_READ | FD_CLOSE), 0);
  SendAll(p.client, "0123456789");
  ASSERT_TRUE(PumpFor(p.server, FD_READ));
  char buf[64];
  ASSERT_EQ(ws::recv(p.server, buf, sizeof buf, MSG_PEEK), 10);
  ASSERT_TRUE(PumpFor(p.server, FD_READ, 2));
  ASSERT_EQ(ws::recv(p.server, buf, 4, MSG_PEEK), 4);
  ASSERT_TRUE(PumpFor(p.server, FD_READ, 3));
  ASSERT_EQ(ws::recv(p.server, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  Pump(40);
  EXPECT_EQ(Count(p.server, FD_READ), 3);  // all read: nothing more
}

// A wait that may not block still looks at the sockets: readiness that came
// while nothing pumped turns into a notification and ends the wait.
TEST_F(AsyncSelect, AZeroWaitReportsReadinessThatCameMeanwhile) {
  Pair p;
  ASSERT_EQ(Select(p.server, FD_READ), 0);  // nothing to post yet
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  SendAll(p.client, "x");
  WaitReadable(p.server, 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  Pump(20);
  EXPECT_EQ(Count(p.server, FD_READ), 1);
}

TEST_F(AsyncSelect, ReselectPostsAnOutstandingReadAgain) {
  Pair p;
  ASSERT_EQ(Select(p.server), 0);
  SendAll(p.client, "abc");
  ASSERT_TRUE(PumpFor(p.server, FD_READ));
  // FD_READ is outstanding (no recv); a new selection posts it again, and
  // FD_WRITE too, because the socket can write.
  ASSERT_EQ(Select(p.server, FD_READ | FD_WRITE), 0);
  Pump(40);
  EXPECT_EQ(Count(p.server, FD_READ), 2);
  EXPECT_EQ(Count(p.server, FD_WRITE), 2);
  // Selecting nothing stops notifications.
  ASSERT_EQ(WSAAsyncSelect(p.server, nullptr, 0, 0), 0);
  char buf[8];
  ws::recv(p.server, buf, 1, 0);
  Pump(40);
  EXPECT_EQ(Count(p.server, FD_READ), 2);
}

TEST_F(AsyncSelect, AcceptRules) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(Select(l, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  ASSERT_EQ(ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Pump(30);
  EXPECT_TRUE(Notes().empty());  // selected before listen: nothing
  ASSERT_EQ(ws::listen(l, 5), 0);
  int len = sizeof a;
  ws::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);

  SOCKET c1 = ConnectTo(a), c2 = ConnectTo(a);
  ASSERT_TRUE(PumpFor(l, FD_ACCEPT));
  Pump(30);
  EXPECT_EQ(Count(l, FD_ACCEPT), 1);  // two pending, one notification until accept

  SOCKET s1 = ws::accept(l, nullptr, nullptr);
  ASSERT_NE(s1, INVALID_SOCKET);
  ASSERT_TRUE(PumpFor(l, FD_ACCEPT, 2));  // the second is still pending
  sockaddr_in peer{};
  int plen = sizeof peer;
  SOCKET s2 = ws::accept(l, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_NE(s2, INVALID_SOCKET);
  EXPECT_EQ(plen, static_cast<int>(sizeof peer));
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  Pump(30);
  EXPECT_EQ(Count(l, FD_ACCEPT), 2);
  EXPECT_EQ(Count(l, FD_READ) + Count(l, FD_WRITE) + Count(l, FD_CLOSE), 0);
  // Accepted sockets are not selected: nothing arrives for them.
  SendAll(c1, "data");
  Pump(30);
  EXPECT_EQ(Count(s1, FD_READ), 0);

  SOCKET c3 = ConnectTo(a);
  ASSERT_TRUE(PumpFor(l, FD_ACCEPT, 3));
  for (SOCKET s : {c1, c2, c3, s1, s2, l}) closesocket(s);
}

TEST_F(AsyncSelect, CloseSocketCancelsNotifications) {
  Pair p;
  ASSERT_EQ(Select(p.server), 0);
  ASSERT_TRUE(PumpFor(p.server, FD_WRITE));
  // Closed from inside a handler, as the engine does.
  SOCKET server = p.server;
  OnNote() = [&](const Note& n) {
    if (n.socket == server && n.event == FD_READ) closesocket(server);
  };
  SendAll(p.client, "abc");
  ASSERT_TRUE(PumpFor(server, FD_READ));
  p.server = INVALID_SOCKET;
  ws::send(p.client, "more", 4, 0);  // may fail: the close reset the connection
  ws::shutdown(p.client, SD_SEND);
  Pump(50);
  EXPECT_EQ(EventsOf(server), (std::vector<std::pair<int, int>>{{FD_WRITE, 0}, {FD_READ, 0}}));
}

TEST_F(AsyncSelect, NotificationsArriveOnTheThreadThatOwnsTheWindow) {
  Pair p;
  struct Ctx {
    SOCKET s;
    DWORD handlerThread = 0;
    int reads = 0;
    HANDLE selected;
  } ctx{p.server, 0, 0, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID arg) -> DWORD {
        auto* c = static_cast<Ctx*>(arg);
        HWND w = MakeNoteWindow();
        WSAAsyncSelect(c->s, w, kNotify, FD_READ | FD_CLOSE);
        SetEvent(c->selected);
        Pump(3000, [&] { return Count(c->s, FD_READ) > 0; });
        c->reads = Count(c->s, FD_READ);
        c->handlerThread = GetCurrentThreadId();
        DestroyWindow(w);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ctx.selected, 5000), WAIT_OBJECT_0);
  SendAll(p.client, "ping");
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ctx.reads, 1);
  EXPECT_NE(ctx.handlerThread, GetCurrentThreadId());
  EXPECT_EQ(Count(p.server, FD_READ), 0);  // nothing reached this thread
  CloseHandle(t);
  CloseHandle(ctx.selected);
}

// Another thread selects a socket to a window whose thread is blocked in
// GetMessageA and watches no socket yet: the owner starts to watch it at
// once and hears the data.
TEST_F(AsyncSelect, SelectionFromAnotherThreadReachesAnOwnerAsleep) {
  Pair p;
  struct Ctx {
    HWND window = nullptr;
    SOCKET s = INVALID_SOCKET;
    int reads = 0;
    HANDLE made;
  } ctx;
  ctx.s = p.server;
  ctx.made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID arg) -> DWORD {
        auto* c = static_cast<Ctx*>(arg);
        c->window = MakeNoteWindow();
        SetEvent(c->made);
        MSG m;
        while (c->reads == 0 && GetMessageA(&m, nullptr, 0, 0) > 0) {
          DispatchMessageA(&m);
          c->reads = Count(c->s, FD_READ);
        }
        DestroyWindow(c->window);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ctx.made, 5000), WAIT_OBJECT_0);
  Sleep(20);  // let it fall asleep
  ASSERT_EQ(WSAAsyncSelect(p.server, ctx.window, kNotify, FD_READ), 0);
  Sleep(20);
  SendAll(p.client, "ping");
  DWORD r = WaitForSingleObject(t, 5000);
  if (r != WAIT_OBJECT_0) {
    PostMessageA(ctx.window, WM_QUIT, 0, 0);  // let it go
    WaitForSingleObject(t, 5000);
  }
  EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(ctx.reads, 1);
  CloseHandle(t);
  CloseHandle(ctx.made);
}

TEST_F(AsyncSelect, SendFromAnotherThreadStillGetsItsWriteNotification) {
  // The owner pumps while a second thread sends until 10035; the owner must
  // see FD_WRITE once the peer drains, whatever the interleaving.
  Pair p;
  int small = 16384;
  ws::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small);
  ASSERT_EQ(Select(p.server, FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(PumpFor(p.server, FD_WRITE));
  struct Ctx {
    SOCKET s;
    long sent = 0;
    int lastError = 0;
  } ctx{p.server};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID arg) -> DWORD {
        auto* c = static_cast<Ctx*>(arg);
        std::string chunk(32768, 'q');
        for (int i = 0; i < 10000; ++i) {
          int r = ws::send(c->s, chunk.data(), static_cast<int>(chunk.size()), 0);
          if (r == SOCKET_ERROR) {
            c->lastError = WSAGetLastError();
            break;
          }
          c->sent += r;
        }
        return 0;
      },
      &ctx, 0, nullptr);
  Pump(3000, [&] { return WaitForSingleObject(t, 0) == WAIT_OBJECT_0; });
  ASSERT_EQ(ctx.lastError, WSAEWOULDBLOCK);
  std::vector<char> buf(65536);
  for (long got = 0; got < ctx.sent;) {
    int r = ws::recv(p.client, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_TRUE(PumpFor(p.server, FD_WRITE, 2));
  CloseHandle(t);
}

}  // namespace
