// The notification socket's window procedure, hold and replay, timers and
// start-up; the send-queue socket's flushing and forwarding.
#include "transport/SimpleSSLSocket.h"
#include "transport/rynWinSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replaces each handler with one that writes down its name and arguments, so a test can compare
// what was called, and in which order, with a list of strings.
class RecordingSocket : public CrynWinSocket {
 public:
  std::vector<std::string> calls;
  void OnReceive(int e) override { calls.push_back("Receive " + std::to_string(e)); }
  void OnSend(int e) override { calls.push_back("Send " + std::to_string(e)); }
  void OnAccept(int e) override { calls.push_back("Accept " + std::to_string(e)); }
  void OnConnect(int e) override { calls.push_back("Connect " + std::to_string(e)); }
  void OnClose(int e) override { calls.push_back("Close " + std::to_string(e)); }
  void OnTimer(UINT_PTR id) override { calls.push_back("Timer " + std::to_string(id)); }
  void OnCompletion(WPARAM w) override { calls.push_back("Completion " + std::to_string(w)); }
  void OnUserMessage(UINT m, WPARAM w, LPARAM l) override {
    calls.push_back("User " + std::to_string(m - WM_USER) + " " + std::to_string(w) + " " + std::to_string(l));
  }
};

// Handles messages for all windows of this thread until the queue is empty, including those posted
// while dispatching, and returns without waiting for more.
void DispatchAll() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Builds the lParam of a socket notification: the event in the low word and the error in the high
// word. Notify(FD_CONNECT, 10061) therefore reaches OnConnect as 10061.
LPARAM Notify(int event, int error = 0) { return WSAMAKESELECTREPLY(event, error); }

// Calls the window procedure directly, so each result can be checked without the message queue in
// between.
TEST(SocketWindow, ProcedureCallsTheHandlerOfEachMessage) {
  RecordingSocket s;
  // The constructor creates the window, while the socket handle stays 0 until a caller assigns
  // one.
  ASSERT_NE(s.NotifyWindow, nullptr);
  EXPECT_EQ(s.SocketHandle, 0u);
  struct Case {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const char* call;  // "" for none
    LRESULT result;
  };
  // The rows include the edges. User messages are delivered at offsets 10 and 20 but not at 9 or
  // 21, which return 0. An event is compared as a whole, so FD_READ | FD_WRITE calls neither
  // handler, though it still counts as handled and returns 1. A replay with nothing held also
  // returns 1.
  const Case cases[] = {
      {WM_SOCKET_NOTIFY, 0, Notify(FD_READ), "Receive 0", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_WRITE), "Send 0", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_ACCEPT), "Accept 0", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_CONNECT, 10061), "Connect 10061", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_CLOSE, 10053), "Close 10053", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_OOB), "", 1},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_READ | FD_WRITE), "", 1},
      {WM_TIMER, 1, 0, "Timer 1", 1},
      {WM_SOCKET_COMPLETION, 7, 0, "Completion 7", 1},
      {WM_USER + 10, 3, 4, "User 10 3 4", 1},
      {WM_USER + 11, 0, 0, "User 11 0 0", 1},
      {WM_USER + 20, 5, 0, "User 20 5 0", 1},
      {WM_USER + 21, 0, 0, "", 0},
      {WM_USER + 9, 0, 0, "", 0},
      {WM_SOCKET_REPLAY, 0, 0, "", 1},
  };
  for (const Case& c : cases) {
    // One socket serves all rows, so calls left from the row before must go first.
    s.calls.clear();
    EXPECT_EQ(CrynWinSocket::WindowProc(s.NotifyWindow, c.message, c.wParam, c.lParam), c.result) << c.call;
    std::vector<std::string> expected;
    // An empty text must add nothing: a list with one empty string is not equal to an empty list.
    if (*c.call) expected.push_back(c.call);
    EXPECT_EQ(s.calls, expected) << "message " << c.message;
  }
}

TEST(SocketWindow, PostedMessagesReachTheHandlersInOrder) {
  RecordingSocket s;
  PostMessageA(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_READ));
  PostMessageA(s.NotifyWindow, WM_SOCKET_COMPLETION, 2, 0);
  PostMessageA(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_CLOSE, 10054));
  DispatchAll();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Receive 0", "Completion 2", "Close 10054"}));
}

// Holding applies to socket notifications only. They wait in HeldQueue until a replay message is
// handled while the flag is off.
TEST(SocketWindow, HeldNotificationsReplayInArrivalOrder) {
  RecordingSocket s;
  s.HoldNotifications = TRUE;
  PostMessageA(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_ACCEPT));
  PostMessageA(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_READ));
  PostMessageA(s.NotifyWindow, WM_TIMER, 1, 0);  // not held
  PostMessageA(s.NotifyWindow, WM_USER + 12, 0, 0);  // not held
  PostMessageA(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_CLOSE));
  DispatchAll();
  // The timer and the user message were posted after two notifications but overtake them, because
  // those are held back.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Timer 1", "User 12 0 0"}));
  EXPECT_EQ(s.HeldQueue.size(), 3u);

  // A replay while the flag is still set delivers nothing.
  PostMessageA(s.NotifyWindow, WM_SOCKET_REPLAY, 0, 0);
  DispatchAll();
  EXPECT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.HeldQueue.size(), 3u);

  s.calls.clear();
  // The flag has to be off by the time the replay message is handled; the attempt above left all
  // three notifications in the queue.
  s.HoldNotifications = FALSE;
  PostMessageA(s.NotifyWindow, WM_SOCKET_REPLAY, 0, 0);
  DispatchAll();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Accept 0", "Receive 0", "Close 0"}));
  EXPECT_TRUE(s.HeldQueue.empty());
}

TEST(SocketWindow, DestroyedWithHeldAndQueuedMessagesHandlesNone) {
  // A copy of the handle that outlives the object, for the checks after its destruction.
  HWND window;
  {
    RecordingSocket s;
    window = s.NotifyWindow;
    s.HoldNotifications = TRUE;
    PostMessageA(window, WM_SOCKET_NOTIFY, 0, Notify(FD_READ));
    DispatchAll();
    ASSERT_EQ(s.HeldQueue.size(), 1u);
    // From here three things are pending when the object ends: one held notification, the replay
    // message that would release it, and a new notification in the message queue.
    s.HoldNotifications = FALSE;
    PostMessageA(window, WM_SOCKET_REPLAY, 0, 0);
    PostMessageA(window, WM_SOCKET_NOTIFY, 0, Notify(FD_CLOSE));
  }  // destroyed before any of it is handled
  EXPECT_FALSE(IsWindow(window));
  DispatchAll();  // nothing may reach the freed object
  // Even a direct call with the dead handle must not touch the object. It reports the notification
  // as handled, unlike the live window with cleared user data in the next test, which returns 0.
  EXPECT_EQ(CrynWinSocket::WindowProc(window, WM_SOCKET_NOTIFY, 0, Notify(FD_READ)), 1);
}

TEST(SocketWindow, ClearedUserDataGetsDefaultProcessing) {
  RecordingSocket s;
  // The window's user data leads the procedure to its object. With 0 there, no handler can be
  // called and the default result 0 comes back.
  SetWindowLongPtrA(s.NotifyWindow, GWLP_USERDATA, 0);
  EXPECT_EQ(CrynWinSocket::WindowProc(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_READ)), 0);
  EXPECT_TRUE(s.calls.empty());
}

TEST(SocketWindow, TimersTickOnTheWindowAndHaveADirectEntry) {
  RecordingSocket s;
  EXPECT_EQ(s.SetTimer(1, 1), 1u);
  // Makes the timer's message available at once instead of waiting for the interval. It returns
  // false when the window has no such timer, as the last line shows after KillTimer.
  ASSERT_TRUE(ryn::FireTimerNow(s.NotifyWindow, 1));
  DispatchAll();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Timer 1"}));
  // Calls the handler without a message, so the count rises from 1 to 2 with no dispatch in
  // between.
  s.TickTimer(1);
  EXPECT_EQ(s.calls.size(), 2u);
  EXPECT_TRUE(s.KillTimer(1));
  EXPECT_FALSE(ryn::FireTimerNow(s.NotifyWindow, 1));
}

TEST(SocketWindow, RuntimeStartsOnceAndStays) {
  { CrynWinSocket first; }
  // The first object is already gone here, so the start-up state does not end with the object that
  // caused it.
  EXPECT_EQ(g_SocketRuntimeStarted, 1);
  ASSERT_NE(g_Ws2Module, nullptr);
  EXPECT_NE(g_GetAddrInfo, nullptr);
  EXPECT_NE(g_GetNameInfo, nullptr);
  // Kept to compare after a second object has come and gone: neither the module nor the function
  // pointer may be loaded anew.
  HMODULE module = g_Ws2Module;
  LPFN_GETADDRINFO gai = g_GetAddrInfo;
  { CrynWinSocket second; }
  EXPECT_EQ(g_Ws2Module, module);
  EXPECT_EQ(g_GetAddrInfo, gai);
}

TEST(SocketWindow, ConnectResolvesDottedAddressesAndNames) {
  // A listener to connect to.
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, which lets the system choose a free one; getsockname below reads the
  // chosen port back into a.
  ASSERT_EQ(ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(ws::listen(l, 5), 0);
  int len = sizeof a;
  ws::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    CrynWinSocket s;
    s.SocketHandle = ws::socket(AF_INET, SOCK_STREAM, 0);
    // The system completes the connection from the listen backlog, so Connect can return before
    // accept is called and one thread is enough for both ends.
    EXPECT_EQ(s.Connect(host, ntohs(a.sin_port)), 0) << host;
    SOCKET accepted = ws::accept(l, nullptr, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET);
    closesocket(accepted);
  }
  CrynWinSocket bad;
  bad.SocketHandle = ws::socket(AF_INET, SOCK_STREAM, 0);
  // The top-level name "invalid" is reserved and never resolves, so the lookup fails wherever the
  // test runs.
  EXPECT_EQ(bad.Connect("no-such-host.invalid", 80), SOCKET_ERROR);
  // Has to be read before closesocket, which may replace the thread's last error.
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  closesocket(l);
}

// ---------------------------------------------------------------------------
// Send-queue socket

// An owner with the user's members.
struct UserLikeOwner {
  std::vector<std::string> calls;
  void OnReceive(int e, CSimpleSSLSocket<UserLikeOwner>*) { calls.push_back("Receive " + std::to_string(e)); }
  // Write notifications arrive under this name, and only after the socket has flushed its own
  // queue.
  void ResumeSend(int e, CSimpleSSLSocket<UserLikeOwner>*) { calls.push_back("ResumeSend " + std::to_string(e)); }
  void OnClose(int e, CSimpleSSLSocket<UserLikeOwner>*) { calls.push_back("Close " + std::to_string(e)); }
  void OnTimer(UINT_PTR id, CSimpleSSLSocket<UserLikeOwner>*) { calls.push_back("Timer " + std::to_string(id)); }
  // Completion messages arrive under this name, with the message's wParam as the argument.
  void OnCGIDone(WPARAM w, CSimpleSSLSocket<UserLikeOwner>*) { calls.push_back("CGIDone " + std::to_string(w)); }
};

// An owner with the server's members only.
struct ServerLikeOwner {
  std::vector<std::string> calls;
  void OnAccept(int e, CSimpleSSLSocket<ServerLikeOwner>*) { calls.push_back("Accept " + std::to_string(e)); }
  void OnTimer(UINT_PTR id, CSimpleSSLSocket<ServerLikeOwner>*) { calls.push_back("Timer " + std::to_string(id)); }
  // Unlike the other members, this one gets no pointer to the socket that received the message.
  void OnUserMessage(UINT m, WPARAM, LPARAM) { calls.push_back("User " + std::to_string(m - WM_USER)); }
};

// Sends go to a script: each call takes min(n, next allowance); a negative
// allowance fails the call with 10035.
template <class Owner>
class ScriptedSocket : public CSimpleSSLSocket<Owner> {
 public:
  using CSimpleSSLSocket<Owner>::CSimpleSSLSocket;
  std::vector<int> allowances;  // consumed front to back; empty = take all
  std::vector<int> sizes;       // the n of every call
  std::string sent;
  // Takes the place of the network, so a test decides how much each call accepts. The size is
  // noted before the allowance is applied, so failed calls show up in sizes too.
  int Send(const char* buffer, int length, int) override {
    sizes.push_back(length);
    int take = length;
    if (!allowances.empty()) {
      take = allowances.front();
      // Used up even when the call is going to fail, so {-1} fails one send and the next takes
      // everything.
      allowances.erase(allowances.begin());
      if (take < 0) {
        // Set before returning, as a non-blocking socket does when its buffer is full.
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
      }
      take = std::min(take, length);
    }
    sent.append(buffer, static_cast<size_t>(take));
    return take;
  }
};

// A repeating alphabet, so that lost, doubled or swapped pieces show. The second piece of 32000
// starts with 'u', since 32000 % 26 = 20; sending the front again would start with 'a'.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(SendQueue, FlushSendsInPiecesWhileWritable) {
  struct Case {
    const char* name;
    size_t queued;
    std::vector<int> allowances;
    std::vector<int> expectedSizes;
    size_t expectedLeft;
    bool writableAfter;
  };
  // Each send offers the rest of the queue, at most 32000 bytes. In the second row two sends of
  // 1000 leave 4000 and then 3000 to offer. In the third the first piece goes out and the next
  // fails, so 70000 - 32000 = 38000 bytes stay queued and the socket stops being writable.
  const Case cases[] = {
      {"70000 bytes on a socket that takes all", 70000, {}, {32000, 32000, 6000}, 0, true},
      {"partial sends continue from the new front", 5000, {1000, 1000}, {5000, 4000, 3000}, 0, true},
      {"a failed send stops and keeps the rest", 70000, {32000, -1}, {32000, 32000}, 38000, false},
      {"exactly one piece", 32000, {}, {32000}, 0, true},
  };
  for (const Case& c : cases) {
    UserLikeOwner owner;
    ScriptedSocket<UserLikeOwner> s(&owner);
    s.allowances = c.allowances;
    std::string data = Pattern(c.queued);
    s.Queue(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_TRUE(s.sizes.empty()) << c.name;  // Queue sends nothing
    // Stands in for the write notification, which normally sets this; without it Flush sends
    // nothing.
    s.Writable = TRUE;
    s.Flush();
    EXPECT_EQ(s.sizes, c.expectedSizes) << c.name;
    EXPECT_EQ(s.SendQueue.GetLength(), c.expectedLeft) << c.name;
    EXPECT_EQ(s.Writable != FALSE, c.writableAfter) << c.name;
    // What was sent must be exactly the front of the data, so nothing was skipped or repeated
    // between pieces.
    EXPECT_EQ(s.sent, data.substr(0, c.queued - c.expectedLeft)) << c.name;
  }
}

TEST(SendQueue, WriteNotificationFlushesThenResumesTheUser) {
  UserLikeOwner owner;
  ScriptedSocket<UserLikeOwner> s(&owner);
  std::string data = Pattern(100);
  s.Queue(data.data(), 100);
  s.Flush();  // not writable before the first write notification
  EXPECT_TRUE(s.sizes.empty());

  // One failure only: the first notification below meets it, and the second finds no allowance
  // left and sends all 100 bytes.
  s.allowances = {-1};
  CrynWinSocket::WindowProc(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_WRITE));
  EXPECT_EQ(s.SendQueue.GetLength(), 100u);
  EXPECT_TRUE(owner.calls.empty());  // the send failed: no ResumeSend

  CrynWinSocket::WindowProc(s.NotifyWindow, WM_SOCKET_NOTIFY, 0, Notify(FD_WRITE));
  EXPECT_EQ(s.sent, data);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"ResumeSend 0"}));

  // Clearing an empty queue must be harmless too, so it is tried before there is anything to
  // clear.
  s.ClearQueue();
  s.Queue("abc", 3);
  s.ClearQueue();
  EXPECT_EQ(s.SendQueue.GetLength(), 0u);
}

// Both sockets get the same messages, but each forwards only to the members its owner has. An
// empty text means that the owner must see nothing, and the message is then dropped without an
// error.
TEST(SendQueue, HandlersForwardByWhatTheOwnerOffers) {
  struct Case {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const char* user;
    const char* server;
  };
  const Case cases[] = {
      {WM_SOCKET_NOTIFY, 0, Notify(FD_READ), "Receive 0", ""},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_ACCEPT), "", "Accept 0"},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_CLOSE, 10054), "Close 10054", ""},
      {WM_SOCKET_NOTIFY, 0, Notify(FD_WRITE), "ResumeSend 0", ""},
      {WM_TIMER, 1, 0, "Timer 1", "Timer 1"},
      {WM_SOCKET_COMPLETION, 9, 0, "CGIDone 9", ""},
      {WM_USER + 15, 0, 0, "", "User 15"},
  };
  for (const Case& c : cases) {
    UserLikeOwner user;
    ServerLikeOwner server;
    CSimpleSSLSocket<UserLikeOwner> us(&user);
    CSimpleSSLSocket<ServerLikeOwner> ss(&server);
    CrynWinSocket::WindowProc(us.NotifyWindow, c.message, c.wParam, c.lParam);
    CrynWinSocket::WindowProc(ss.NotifyWindow, c.message, c.wParam, c.lParam);
    // Turns the empty text into an empty list, so that "no call" compares equal to an owner that
    // recorded nothing.
    auto expect = [](const char* s) { return *s ? std::vector<std::string>{s} : std::vector<std::string>{}; };
    EXPECT_EQ(user.calls, expect(c.user)) << c.user;
    EXPECT_EQ(server.calls, expect(c.server)) << c.server;
    if (c.lParam == Notify(FD_WRITE)) EXPECT_TRUE(ss.Writable);  // the listener only becomes writable
  }
}

TEST(SendQueue, QueuedBytesLeaveOnTheFirstWriteNotificationOverLoopback) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(ws::listen(l, 5), 0);
  int len = sizeof a;
  ws::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  SOCKET client = ws::socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds before the accept below because the listener's backlog takes the connection.
  ASSERT_EQ(ws::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ServerLikeOwner owner;
  CSimpleSSLSocket<ServerLikeOwner> s(&owner);
  s.SocketHandle = ws::accept(l, nullptr, nullptr);
  std::string data = Pattern(70000);
  // Queued before notifications are asked for, so nothing leaves until AsyncSelect leads to the
  // first FD_WRITE.
  s.Queue(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(s.AsyncSelect(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE), 0);
  // Runs the message loop until the queue is empty. The client reads only afterwards, so the 70000
  // bytes have to fit in the socket buffers meanwhile.
  ryn::PumpMessages(3000, [&] { return s.SendQueue.GetLength() == 0; });
  EXPECT_EQ(s.SendQueue.GetLength(), 0u);

  std::string got;
  char buf[8192];
  // A stream may deliver the data in pieces of any size, so reading goes on until all bytes are
  // there. A closed connection or an error ends the test instead of looping.
  while (got.size() < data.size()) {
    int r = ws::recv(client, buf, sizeof buf, 0);
    ASSERT_GT(r, 0);
    got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(got, data);
  closesocket(client);
  closesocket(l);
}  // the socket's destructor closes SocketHandle

}  // namespace
