// Socket handles, error numbers, options and the name functions.
#include "Loopback.h"

#include <cerrno>
#include <cstring>

using namespace nettest;

namespace {

TEST(Sockets, StaleHandleAnswersNotSockEvenWhenTheDescriptorIsReused) {
  // Reusing the lowest free descriptor number is what Linux does; a stale
  // handle must not reach the new socket.
  Pair first;
  SOCKET stale = first.server;
  ASSERT_NE(stale, 0u);
  ASSERT_EQ(closesocket(stale), 0);
  first.server = INVALID_SOCKET;
  Pair second;  // takes the freed descriptor number (and table slot)
  EXPECT_NE(second.server, stale);

  char buf[8] = "x";
  sockaddr_in a{};
  int len = sizeof a;
  u_long arg = 0;
  struct Call {
    const char* name;
    int result;
  };
  const Call calls[] = {
      {"recv", ws::recv(stale, buf, 1, 0)},
      {"send", ws::send(stale, buf, 1, 0)},
      {"getsockname", ws::getsockname(stale, reinterpret_cast<sockaddr*>(&a), &len)},
      {"getpeername", ws::getpeername(stale, reinterpret_cast<sockaddr*>(&a), &len)},
      {"ioctlsocket", ioctlsocket(stale, FIONREAD, &arg)},
      {"shutdown", ws::shutdown(stale, SD_BOTH)},
      {"listen", ws::listen(stale, 1)},
      {"bind", ws::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a)},
      {"WSAAsyncSelect", WSAAsyncSelect(stale, nullptr, 0, 0)},
      {"closesocket again", closesocket(stale)},
      {"handle 0", ws::send(0, buf, 1, 0)},
      {"garbage handle", ws::send(0x12345678ABCDull, buf, 1, 0)},
  };
  for (const Call& c : calls) {
    SetLastError(0);
    EXPECT_EQ(c.result, SOCKET_ERROR) << c.name;
  }
  WSASetLastError(0);
  EXPECT_EQ(ws::send(stale, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(ws::accept(stale, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // Nothing of that reached the live connection.
  u_long pending = 1;
  Sleep(10);
  ASSERT_EQ(ioctlsocket(second.client, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  SendAll(second.server, "ok");
  ASSERT_EQ(ws::recv(second.client, buf, sizeof buf, 0), 2);
}

TEST(Sockets, CloseFromAnotherThreadWakesABlockedRecv) {
  Pair p;
  struct Ctx {
    SOCKET s;
    int result = 0;
  } ctx{p.server};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID arg) -> DWORD {
        auto* c = static_cast<Ctx*>(arg);
        char buf[16];
        c->result = ws::recv(c->s, buf, sizeof buf, 0);  // blocks: nothing is sent
        return 0;
      },
      &ctx, 0, nullptr);
  Sleep(30);
  ASSERT_EQ(closesocket(p.server), 0);
  p.server = INVALID_SOCKET;
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_LE(ctx.result, 0);
  CloseHandle(t);
  // The handle is dead for everyone afterwards.
  char buf[4];
  EXPECT_EQ(ws::recv(ctx.s, buf, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Without a selection the reset reaches the first recv that meets it; every
// later recv keeps answering 10054 instead of an orderly 0.
TEST(Sockets, RecvAfterAResetKeepsFailingWith10054) {
  Pair p;
  linger l{1, 0};
  ws::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l);
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &on), 0);
  char buf[8];
  int err = WSAEWOULDBLOCK;
  for (int i = 0; i < 500 && err == WSAEWOULDBLOCK; ++i) {
    err = ws::recv(p.server, buf, sizeof buf, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (err == WSAEWOULDBLOCK) Sleep(2);  // the reset is not there yet
  }
  ASSERT_EQ(err, WSAECONNRESET);
  EXPECT_EQ(ws::recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(Sockets, ErrnoMapsToWinsockNumbers) {
  struct Case {
    int err;
    int wsa;
  };
  const Case cases[] = {
      {EAGAIN, 10035},       {EADDRINUSE, 10048}, {EACCES, 10013},  {EADDRNOTAVAIL, 10049},
      {EINVAL, 10022},       {EAFNOSUPPORT, 10047}, {ECONNRESET, 10054}, {ECONNABORTED, 10053},
      {ENOTSOCK, 10038},     {EBADF, 10038},      {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061},
      {ENOTCONN, 10057},     {EINPROGRESS, 10036}, {EMFILE, 10024},  {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},  {EISCONN, 10056},    {EINTR, 10004},   {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ws::WSAErrorFromErrno(c.err), c.wsa) << std::strerror(c.err);
}

TEST(Sockets, BindAndListenErrors) {
  sockaddr_in a;
  SOCKET l = Listener(&a);
  SOCKET second = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(second);

  sockaddr_in foreign{};
  foreign.sin_family = AF_INET;
  foreign.sin_addr.s_addr = ws::inet_addr("203.0.113.7");  // not an address of this machine
  SOCKET third = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::bind(third, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  closesocket(third);

  // A listener closed with a connection in TIME_WAIT can listen again at
  // once on the same port (SO_REUSEADDR).
  SOCKET c = ConnectTo(a);
  SOCKET s = ws::accept(l, nullptr, nullptr);
  closesocket(s);
  closesocket(c);
  closesocket(l);
  SOCKET again = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ws::listen(again, 5), 0);
  closesocket(again);

  EXPECT_EQ(ws::socket(12345, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST(Sockets, OptionsOfAcceptedAndIPv6Sockets) {
  Pair p;
  int nodelay = 0, len = sizeof nodelay;
  ASSERT_EQ(ws::getsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  EXPECT_NE(nodelay, 0);

  SOCKET v6 = ws::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_NE(v6, INVALID_SOCKET);
  int only = 0;
  len = sizeof only;
  ASSERT_EQ(ws::getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&only), &len), 0);
  EXPECT_NE(only, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(sizeof a6, 28u);
  if (ws::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
    EXPECT_EQ(ws::listen(v6, 5), 0);
  }
  closesocket(v6);

  // FIONBIO and FIONREAD.
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(p.server, FIONBIO, &on), 0);
  char buf[16];
  EXPECT_EQ(ws::recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SendAll(p.client, "12345");
  u_long n = 0;
  for (int i = 0; i < 200 && n < 5; ++i) {
    ioctlsocket(p.server, FIONREAD, &n);
    if (n < 5) Sleep(2);
  }
  EXPECT_EQ(n, 5u);

  // A send to a peer that is gone fails with an error, not a signal.
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  int r = 0;
  for (int i = 0; i < 100 && r != SOCKET_ERROR; ++i) {
    r = ws::send(p.server, "x", 1, 0);
    Sleep(1);
  }
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(Sockets, AddressAndNameFunctions) {
  struct Case {
    const char* text;
    in_addr_t expected;
  };
  const Case cases[] = {
      {"127.0.0.1", htonl(0x7F000001)},
      {"10.1.2.3", htonl(0x0A010203)},
      {"localhost", INADDR_NONE},
      {"", INADDR_NONE},
      {"255.255.255.255", INADDR_NONE},
      {"1.2.3.4.5", INADDR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(ws::inet_addr(c.text), c.expected) << c.text;
  in_addr a;
  a.s_addr = htonl(0xC0A80101);
  EXPECT_STREQ(ws::inet_ntoa(a), "192.168.1.1");

  char name[256];
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  hostent* h = ws::gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(ws::gethostbyname("no-such-host.invalid"), nullptr);

  addrinfo* r = nullptr;
  EXPECT_NE(ws::getaddrinfo("no-such-host.invalid", nullptr, nullptr, &r), 0);
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
