// The platform layer's hot paths: messages per second through the queue
// (one thread, several threads, a thread woken by another), socket
// notifications through WSAAsyncSelect on a loopback pair (also to a thread
// that sleeps until they come), window
// destruction and filtered peeks beside a long queue, and the content-type
// look-up in the registry. No targets: figures to compare changes against.
#include "rynplat/registry.h"
#include "rynplat/winsock.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_handled{0};

LRESULT WINAPI CountingProc(HWND, UINT, WPARAM, LPARAM) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

HWND MakeWindow(WNDPROC proc, const char* cls) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = cls;
  RegisterClassA(&wc);
  return CreateWindowExA(0, cls, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// A connected loopback pair: the accepted side, and the client in *client.
SOCKET LoopbackPair(SOCKET* client) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ws::listen(l, 5);
  int len = sizeof a;
  ws::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *client = ws::socket(AF_INET, SOCK_STREAM, 0);
  ws::connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  SOCKET server = ws::accept(l, nullptr, nullptr);
  closesocket(l);
  return server;
}

constexpr int kBatch = 1000;

// Post a batch on the owner thread, then take and dispatch it.
void BM_PostSameThread(benchmark::State& state) {
  HWND w = MakeWindow(CountingProc, "BenchCounting");
  MSG m;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) PostMessageA(w, WM_USER, i, 0);
    for (int i = 0; i < kBatch; ++i) {
      GetMessageA(&m, nullptr, 0, 0);
      DispatchMessageA(&m);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  DestroyWindow(w);
}
BENCHMARK(BM_PostSameThread)->Threads(1)->Threads(4)->UseRealTime();

// Another thread posts a batch while the owner takes them as they come.
void BM_PostOtherThread(benchmark::State& state) {
  HWND w = MakeWindow(CountingProc, "BenchCounting");
  MSG m;
  for (auto _ : state) {
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          for (int i = 0; i < kBatch * 10; ++i) PostMessageA(static_cast<HWND>(p), WM_USER, i, 0);
          return 0;
        },
        w, 0, nullptr);
    for (int i = 0; i < kBatch * 10; ++i) {
      GetMessageA(&m, nullptr, 0, 0);
      DispatchMessageA(&m);
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 10);
  DestroyWindow(w);
}
BENCHMARK(BM_PostOtherThread)->UseRealTime();

// One byte from the peer, one FD_READ, one recv in the handler: the
// notification round trip of a connection that receives.
SOCKET g_readSocket;
std::atomic<long> g_reads{0};
LRESULT WINAPI ReadProc(HWND, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_USER + 1 && WSAGETSELECTEVENT(lParam) == FD_READ) {
    char buf[256];
    while (ws::recv(g_readSocket, buf, sizeof buf, 0) > 0) {
    }
    g_reads.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Pumps as a connection thread does (a wait with no handles, then peek and
// dispatch) until ReadProc has handled `expected` reads. Bounded: a lost
// notification ends the run instead of hanging it.
void PumpUntilRead(benchmark::State& state, long expected) {
  MSG m;
  DWORD start = GetTickCount();
  while (g_reads.load(std::memory_order_relaxed) < expected) {
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT) == WAIT_TIMEOUT ||
        GetTickCount() - start > 5000) {
      state.SkipWithError("notification lost");
      return;
    }
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
}

void BM_AsyncSelectRead(benchmark::State& state) {
  SOCKET client;
  g_readSocket = LoopbackPair(&client);
  HWND w = MakeWindow(ReadProc, "BenchRead");
  WSAAsyncSelect(g_readSocket, w, WM_USER + 1, FD_READ | FD_CLOSE);
  long expected = g_reads.load();
  for (auto _ : state) {
    ws::send(client, "x", 1, 0);
    ++expected;
    PumpUntilRead(state, expected);
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(w);
  closesocket(client);
  closesocket(g_readSocket);
}
BENCHMARK(BM_AsyncSelectRead)->UseRealTime();

// A peer thread that answers each byte with one: the owner sleeps until the
// answer's FD_READ arrives, in a wait with no handles as a connection thread
// does between requests (/0), or in GetMessageA as a host's loop does (/1).
// Round trips per second.
void BM_SocketPingPong(benchmark::State& state) {
  static SOCKET peer;
  g_readSocket = LoopbackPair(&peer);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        char c;
        while (ws::recv(peer, &c, 1, 0) == 1 && c == 'x') ws::send(peer, "y", 1, 0);
        return 0;
      },
      nullptr, 0, nullptr);
  HWND w = MakeWindow(ReadProc, "BenchRead");
  WSAAsyncSelect(g_readSocket, w, WM_USER + 1, FD_READ | FD_CLOSE);
  MSG m;
  long expected = g_reads.load();
  for (auto _ : state) {
    ws::send(g_readSocket, "x", 1, 0);
    ++expected;
    if (state.range(0) == 1) {
      while (g_reads.load(std::memory_order_relaxed) < expected && GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
      continue;
    }
    PumpUntilRead(state, expected);
  }
  state.SetItemsProcessed(state.iterations());
  ws::send(g_readSocket, "q", 1, 0);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  DestroyWindow(w);
  closesocket(peer);
  closesocket(g_readSocket);
}
BENCHMARK(BM_SocketPingPong)->Arg(0)->Arg(1)->UseRealTime();

// A write-blocked socket that the peer drains: FD_WRITE notifications per
// second, each following a send that failed with 10035. The peer reads on
// the same thread only after the send side is full, so every round really
// blocks (a concurrent reader would keep the sends succeeding).
void BM_AsyncSelectWrite(benchmark::State& state) {
  SOCKET client;
  SOCKET server = LoopbackPair(&client);
  static long writes;
  writes = 0;
  HWND w = MakeWindow(
      [](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message == WM_USER + 1 && WSAGETSELECTEVENT(lParam) == FD_WRITE) ++writes;
        return 0;
      },
      "BenchWrite");
  WSAAsyncSelect(server, w, WM_USER + 1, FD_WRITE | FD_CLOSE);
  std::string chunk(65536, 'w');
  std::string sink(1 << 20, 0);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);  // the FD_WRITE of the selection
  for (auto _ : state) {
    long before = writes;
    // Fill until 10035 (bounded), then drain the peer until the one FD_WRITE.
    for (int i = 0; i < 10000 && ws::send(server, chunk.data(), static_cast<int>(chunk.size()), 0) > 0; ++i) {
    }
    DWORD start = GetTickCount();
    while (writes == before) {
      if (GetTickCount() - start > 5000) {
        state.SkipWithError("notification lost");
        break;
      }
      u_long pending = 0;
      if (ioctlsocket(client, FIONREAD, &pending) == 0 && pending > 0)
        ws::recv(client, sink.data(), static_cast<int>(std::min<u_long>(pending, sink.size())), 0);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, pending > 0 ? 0 : 10, QS_ALLINPUT);
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(w);
  closesocket(client);
  closesocket(server);
}
BENCHMARK(BM_AsyncSelectWrite)->UseRealTime();

// Two threads that hand one message back and forth, each pumping the way a
// connection thread does (a wait with no handles, then peek and dispatch):
// round trips per second, each one two cross-thread wake-ups.
std::atomic<HWND> g_pongWindow{nullptr};
std::atomic<bool> g_pingStop{false};
std::atomic<long> g_pings{0};
void PumpOnce() {
  MSG m;
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

void BM_CrossThreadPingPong(benchmark::State& state) {
  static HWND pingWindow;
  pingWindow = MakeWindow(
      [](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        g_pings.fetch_add(1, std::memory_order_relaxed);
        return 0;
      },
      "BenchPing");
  g_pingStop = false;
  g_pongWindow = nullptr;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        g_pongWindow = MakeWindow(
            [](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
              PostMessageA(pingWindow, WM_USER, 0, 0);
              return 0;
            },
            "BenchPong");
        while (!g_pingStop.load()) PumpOnce();
        DestroyWindow(g_pongWindow.load());
        return 0;
      },
      nullptr, 0, nullptr);
  for (int i = 0; i < 5000 && !g_pongWindow.load(); ++i) Sleep(1);
  for (auto _ : state) {
    long before = g_pings.load(std::memory_order_relaxed);
    PostMessageA(g_pongWindow.load(), WM_USER, 0, 0);
    for (int i = 0; i < 100000 && g_pings.load(std::memory_order_relaxed) == before; ++i) PumpOnce();
  }
  state.SetItemsProcessed(state.iterations());
  g_pingStop = true;
  PostMessageA(g_pongWindow.load(), WM_NULL, 0, 0);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  DestroyWindow(pingWindow);
}
BENCHMARK(BM_CrossThreadPingPong)->UseRealTime();

constexpr int kCrowd = 10000;

// Creating and destroying one window while the thread owns 10,000 others.
void BM_DestroyWindowAmongMany(benchmark::State& state) {
  std::vector<HWND> crowd;
  for (int i = 0; i < kCrowd; ++i) crowd.push_back(MakeWindow(CountingProc, "BenchCounting"));
  for (auto _ : state) DestroyWindow(MakeWindow(CountingProc, "BenchCounting"));
  state.SetItemsProcessed(state.iterations());
  for (HWND w : crowd) DestroyWindow(w);
}
BENCHMARK(BM_DestroyWindowAmongMany);

// Peeks filtered by window while 10,000 messages for another window wait:
// one that takes the window's message from behind them, one that finds none.
void BM_FilteredPeekBehindQueue(benchmark::State& state) {
  HWND crowd = MakeWindow(CountingProc, "BenchCounting");
  HWND mine = MakeWindow(CountingProc, "BenchCounting");
  HWND idle = MakeWindow(CountingProc, "BenchCounting");
  for (int i = 0; i < kCrowd; ++i) PostMessageA(crowd, WM_USER, i, 0);
  MSG m;
  for (auto _ : state) {
    PostMessageA(mine, WM_USER + 1, 0, 0);
    if (!PeekMessageA(&m, mine, 0, 0, PM_REMOVE)) state.SkipWithError("message lost");
    if (PeekMessageA(&m, idle, 0, 0, PM_REMOVE)) state.SkipWithError("message for an idle window");
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(crowd);
  DestroyWindow(mine);
  DestroyWindow(idle);
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}
BENCHMARK(BM_FilteredPeekBehindQueue);

// What a request for a static file costs in the registry: open HKCR\.ext,
// read its "Content Type" (from mime.types), close. The registry file exists,
// as it does once anything is registered.
void BM_ContentTypeLookup(benchmark::State& state) {
  static std::string file = [] {
    std::string f = "/tmp/ryn-bench-registry-" + std::to_string(::getpid());
    ::setenv("RYN_REGISTRY_FILE", f.c_str(), 1);
    HKEY k;
    RegCreateKeyExA(HKEY_CLASSES_ROOT, "BenchKey", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    RegCloseKey(k);
    return f;
  }();
  char type[128];
  for (auto _ : state) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ".html", 0, KEY_READ, &k) != ERROR_SUCCESS) {
      state.SkipWithError("no .html in mime.types");
      break;
    }
    DWORD size = sizeof type;
    RegQueryValueExA(k, "Content Type", nullptr, nullptr, reinterpret_cast<BYTE*>(type), &size);
    RegCloseKey(k);
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::unlink(file.c_str());
    ::unlink((file + ".lock").c_str());
  }
}
BENCHMARK(BM_ContentTypeLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
