// Start, the accept path and Stop, driven on the test thread (the server's
// thread) with real non-blocking client sockets on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/BstrString.h"
#include "engine/WebUser.h"
#include "rynplat/com.h"
#include "rynplat/win.h"
#include "rynplat/winsock.h"
#include "server/rynWebServerCom.h"
#include "transport/SimpleSSLSocket.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
extern "C" HRESULT DllCanUnloadNow();

namespace {

constexpr DWORD kWaitMs = 10000;  // bound of every wait; normally far shorter

ryn::ComPtr<IrynWebServerCom> MakeServer() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IrynWebServerCom* itf = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&itf)), S_OK);
  factory->Release();
  return ryn::ComPtr<IrynWebServerCom>::Attach(itf);
}

CrynWebServerCom* Impl(IrynWebServerCom* s) { return static_cast<CrynWebServerCom*>(s); }

SHORT UserCount(IrynWebServerCom* s) {
  IWebUsers* users = nullptr;
  s->get_Users(&users);
  SHORT n = -1;
  users->get_Count(&n);
  users->Release();
  return n;
}

bool Pump(const std::function<bool()>& until) {
  return ryn::PumpMessages(kWaitMs, until) == ryn::PumpResult::Predicate || until();
}

int ListeningPort(IrynWebServerCom* s, int* family = nullptr) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (ws::getsockname(Impl(s)->ListeningSocket->SocketHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  if (family) *family = address.ss_family;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A non-blocking client connect; the handshake completes in the kernel.
int ConnectClient(int port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the client's connection (end of stream or reset).
bool ClosedByServer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

HRESULT StartOn(IrynWebServerCom* s, const char* bindIP, LONG port) {
  CBstrString ip(bindIP);
  s->put_BindIP(ip);
  s->put_Port(port);
  return s->Start();
}

class ThreadingModes : public ::testing::TestWithParam<ThreadTypes> {};

TEST_P(ThreadingModes, AcceptsTwoHundredListsThemAndStopClosesAll) {
  constexpr int kClients = 200;
  {
    auto server = MakeServer();
    server->put_Threads(GetParam());
    ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
    const int port = ListeningPort(server.Get());
    ASSERT_GT(port, 0);

    // Connect in small groups, each accepted before the next, until all of
    // them are open at once.
    std::vector<int> clients;
    while (static_cast<int>(clients.size()) < kClients) {
      for (int i = 0; i < 4 && static_cast<int>(clients.size()) < kClients; ++i) {
        int fd = ConnectClient(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
      }
      const SHORT want = static_cast<SHORT>(clients.size());
      ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == want; })) << "accepted " << UserCount(server.Get());
    }

    // Every user carries its client's address; the first one is checked.
    IWebUsers* users = nullptr;
    server->get_Users(&users);
    IWebUser* first = nullptr;
    ASSERT_EQ(users->get_Item(0, &first), S_OK);
    CBstrString ip;
    first->get_RemoteIP(ip.Receive());
    EXPECT_EQ(Text(ip), u"127.0.0.1");
    LONG remotePort = 0;
    first->get_RemotePort(&remotePort);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(clients[0], reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(remotePort, ntohs(local.sin_port));
    StatesEnum state{};
    first->get_State(&state);
    EXPECT_EQ(state, Connected);
    first->Release();

    // A client that leaves is taken off the list by its own connection.
    ::close(clients.back());
    clients.pop_back();
    ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == kClients - 1; }));

    // Stop: the list is empty at once, every connection is closed.
    EXPECT_EQ(server->Stop(), S_OK);
    EXPECT_EQ(UserCount(server.Get()), 0);
    VARIANT_BOOL activated = VARIANT_TRUE;
    server->get_Activated(&activated);
    EXPECT_EQ(activated, VARIANT_FALSE);
    for (int fd : clients) {
      EXPECT_TRUE(ClosedByServer(fd, kWaitMs));
      ::close(fd);
    }
    users->Release();

    // Start again listens and accepts.
    ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
    int fd = ConnectClient(ListeningPort(server.Get()));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Pump([&] { return UserCount(server.Get()) == 1; }));
    ::close(fd);
  }
  // The server went with its last reference (stopping first); the users and
  // their threads let go of everything soon after.
  EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
}

INSTANTIATE_TEST_SUITE_P(Server, ThreadingModes, ::testing::Values(NoThreads, SafeThreads, FullThreads),
                         [](const auto& info) {
                           return std::string(info.param == NoThreads     ? "NoThreads"
                                              : info.param == SafeThreads ? "SafeThreads"
                                                                          : "FullThreads");
                         });

// A burst of clients while the server's thread is busy elsewhere (here: it
// does not pump at all): the listening socket's queue takes every one of
// them, so no client waits for a SYN retransmit; the accepts follow later.
TEST(Listener, BurstOfClientsWaitsInTheQueueWhileTheServerIsBusy) {
  constexpr int kClients = 100;
  auto server = MakeServer();
  ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
  const int port = ListeningPort(server.Get());
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectClient(port));
    ASSERT_GE(clients.back(), 0);
  }
  // The handshakes complete in the kernel; a client left out of the queue
  // would stay unconnected for a second or more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int connected = 0;
  for (int fd : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, std::max(0, static_cast<int>(left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      ++connected;
  }
  EXPECT_EQ(connected, kClients);
  EXPECT_TRUE(Pump([&] { return UserCount(server.Get()) == kClients; })) << "accepted " << UserCount(server.Get());
  for (int fd : clients) ::close(fd);
  server->Stop();
}

TEST(Listener, StartFailuresLeaveTheServerStopped) {
  auto server = MakeServer();

  // A port that another socket holds.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);

  struct Case {
    const char* bindIP;
    LONG port;
    HRESULT expected;
  } const cases[] = {
      {"127.0.0.1", ntohs(a.sin_port), static_cast<HRESULT>(0x800A2740)},  // 10048
      {"localhost", 0, static_cast<HRESULT>(0x800A2726)},                  // no dotted address: 10022
      {"255.255.255.255", 0, static_cast<HRESULT>(0x800A2726)},
      {"300.1.1.1", 0, static_cast<HRESULT>(0x800A2726)},
  };
  for (const Case& c : cases) {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(StartOn(server.Get(), c.bindIP, c.port), c.expected) << c.bindIP;
    EXPECT_EQ(Impl(server.Get())->ListeningSocket, nullptr);
    VARIANT_BOOL activated = VARIANT_TRUE;
    server->get_Activated(&activated);
    EXPECT_EQ(activated, VARIANT_FALSE);
  }
  SetErrorInfo(0, nullptr);
  StartOn(server.Get(), "127.0.0.1", ntohs(a.sin_port));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  CBstrString description;
  info->GetDescription(description.Receive());
  EXPECT_EQ(Text(description), u"The specified address is already in use.");
  info->Release();
  ::close(holder);

  // A later Start on a free port works; a second Start changes nothing.
  ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
  const int port = ListeningPort(server.Get());
  EXPECT_EQ(server->Start(), S_OK);
  EXPECT_EQ(ListeningPort(server.Get()), port);
  server->Stop();
}

TEST(Listener, UseIPv6ListensOnTheIPv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6";
  ::close(probe);
  auto server = MakeServer();
  server->put_UseIPv6(VARIANT_TRUE);
  ASSERT_EQ(StartOn(server.Get(), "::1", 0), S_OK);
  int family = 0;
  const int port = ListeningPort(server.Get(), &family);
  EXPECT_EQ(family, AF_INET6);
  int fd = ConnectClient(port, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == 1; }));
  IWebUsers* users = nullptr;
  server->get_Users(&users);
  IWebUser* user = nullptr;
  users->get_Item(0, &user);
  CBstrString ip;
  user->get_RemoteIP(ip.Receive());
  EXPECT_EQ(Text(ip), u"::1");
  user->Release();
  users->Release();
  server->Stop();
  EXPECT_TRUE(ClosedByServer(fd, kWaitMs));
  ::close(fd);
  // IPv4 clients do not reach an IPv6-only listener.
}

// The host lets the server go while connection threads are busy with it
// (here: tracing what their clients send). Its destruction must wait for a
// message a connection thread is handling, and later messages must find no
// server.
TEST(Listener, ServerReleasedWhileConnectionThreadsUseIt) {
  char dir[] = "/tmp/rynwlistenXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace.log";
  for (ThreadTypes mode : {SafeThreads, FullThreads}) {
    for (int round = 0; round < 8; ++round) {
      auto server = MakeServer();
      server->put_Threads(mode);
      CBstrString file(trace.c_str());
      server->put_DebugFile(file);
      ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
      const int port = ListeningPort(server.Get());
      std::vector<int> clients;
      for (int i = 0; i < 8; ++i) {
        clients.push_back(ConnectClient(port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == static_cast<SHORT>(clients.size()); }));
      }
      std::atomic<bool> stop{false};
      std::thread sender([&] {
        const char line[] = "X-Line: 0123456789\r\n";
        for (int n = 0; n < 100000 && !stop.load(); ++n)
          for (int fd : clients) ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      // Wait until the connection threads are tracing, then let go.
      struct stat st {};
      for (int i = 0; i < 1000 && (::stat(trace.c_str(), &st) != 0 || st.st_size == 0); ++i) ::usleep(1000);
      ::usleep(10000);
      server = nullptr;
      ::usleep(5000);
      stop = true;
      sender.join();
      for (int fd : clients) ::close(fd);
      ::unlink(trace.c_str());
    }
  }
  ::rmdir(dir);
  EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
}

// A user the host still holds after its connection closed and its server
// went: closing it again fails quietly instead of reaching the server.
TEST(Listener, ClosedUserOutlivesItsServer) {
  IWebUser* user = nullptr;
  {
    auto server = MakeServer();
    ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
    int fd = ConnectClient(ListeningPort(server.Get()));
    ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == 1; }));
    IWebUsers* users = nullptr;
    server->get_Users(&users);
    ASSERT_EQ(users->get_Item(0, &user), S_OK);
    users->Release();
    ::close(fd);
    ASSERT_TRUE(Pump([&] { return UserCount(server.Get()) == 0; }));
  }
  EXPECT_EQ(user->Disconnect(), E_FAIL);
  user->Release();
  EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
}

// A sink that answers UserConnected as told, or stops the server in it.
class ConnectSink : public ryn::DispatchImpl<ConnectSink, _IrynWebServerComEventsSink> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IrynWebServerComEvents) {
      *ppv = static_cast<_IrynWebServerComEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE UserConnected(IWebUser* user, WebActions* action) override {
    ++calls;
    if (stopServer) server->Stop();
    *action = answer;
    return S_OK;
  }
  ULONG refs = 1;
  int calls = 0;
  WebActions answer = Allow;
  bool stopServer = false;
  IrynWebServerCom* server = nullptr;
};

TEST(Listener, DeniedOrStoppedInUserConnectedIsNeverListed) {
  struct Case {
    WebActions answer;
    bool stop;
  } const cases[] = {{Deny, false}, {Allow, true}};
  for (const Case& c : cases) {
    ConnectSink sink;
    sink.answer = c.answer;
    sink.stopServer = c.stop;
    {
      auto server = MakeServer();
      sink.server = server.Get();
      IConnectionPointContainer* container = nullptr;
      server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
      IConnectionPoint* point = nullptr;
      container->FindConnectionPoint(DIID__IrynWebServerComEvents, &point);
      DWORD cookie = 0;
      ASSERT_EQ(point->Advise(static_cast<_IrynWebServerComEvents*>(&sink), &cookie), S_OK);
      ASSERT_EQ(StartOn(server.Get(), "127.0.0.1", 0), S_OK);
      int fd = ConnectClient(ListeningPort(server.Get()));
      ASSERT_TRUE(Pump([&] { return sink.calls == 1; }));
      EXPECT_TRUE(ClosedByServer(fd, kWaitMs));
      EXPECT_EQ(UserCount(server.Get()), 0);
      ::close(fd);
      point->Unadvise(cookie);
      point->Release();
      container->Release();
      server->Stop();
    }
    EXPECT_EQ(sink.refs, 1u);
  }
  EXPECT_TRUE(Pump([] { return DllCanUnloadNow() == S_OK; }));
}

}  // namespace
