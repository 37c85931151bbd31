// Messages per second through the queue, and socket notifications per second
// through WSAAsyncSelect on a loopback pair. The baseline later work is
// measured against; no targets.
#include "rynplat/winsock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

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
BENCHMARK(BM_PostSameThread);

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

void BM_AsyncSelectRead(benchmark::State& state) {
  SOCKET client;
  g_readSocket = LoopbackPair(&client);
  HWND w = MakeWindow(ReadProc, "BenchRead");
  WSAAsyncSelect(g_readSocket, w, WM_USER + 1, FD_READ | FD_CLOSE);
  MSG m;
  long expected = g_reads.load();
  for (auto _ : state) {
    ws::send(client, "x", 1, 0);
    ++expected;
    // Bounded: a lost notification ends the run instead of hanging it.
    DWORD start = GetTickCount();
    while (g_reads.load(std::memory_order_relaxed) < expected) {
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT) == WAIT_TIMEOUT ||
          GetTickCount() - start > 5000) {
        state.SkipWithError("notification lost");
        break;
      }
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
  }
  state.SetItemsProcessed(state.iterations());
  DestroyWindow(w);
  closesocket(client);
  closesocket(g_readSocket);
}
BENCHMARK(BM_AsyncSelectRead)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
