// Threads, events, waits, critical sections, interlocked calls, libraries.
#include "rynplat/win.h"
#include "rynplat/winsock.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The number 42 makes a round trip: it goes in as the thread's parameter, the procedure returns
// it, and GetExitCodeThread must give it back.
TEST(Threads, StartAtOnceWithIdsAndExitCodes) {
  static std::atomic<DWORD> seenId{0};
  DWORD id = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        // Only a lambda without captures converts to the plain function pointer CreateThread
        // takes, so results leave through static variables.
        seenId = GetCurrentThreadId();
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
      },
      reinterpret_cast<LPVOID>(uintptr_t{42}), 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_NE(GetCurrentThreadId(), 0u);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(seenId.load(), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  // An ended thread stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(t));
  // The test creates no handle between the two closes, since a new one might reuse the value and
  // let the second close succeed.
  EXPECT_FALSE(CloseHandle(t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
}

TEST(Threads, HandleClosedWhileRunningDoesNotStopIt) {
  static HANDLE go;
  static HANDLE done;
  go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // The thread is held here until the test has closed its handle, so the close surely
        // happens while it runs. Setting done then proves that it carried on.
        WaitForSingleObject(go, INFINITE);
        SetEvent(done);
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_TRUE(CloseHandle(t));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  CloseHandle(go);
  CloseHandle(done);
}

TEST(Events, ManualAndAutoReset) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoEv = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);  // initially set, taken once
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);

  // Any: the first signalled index; all: only when every one is set.
  HANDLE both[2] = {manual, autoEv};
  SetEvent(autoEv);
  // Index 0 (manual) is unset and index 1 (autoEv) is set, hence the + 1. This wait also consumes
  // autoEv, which is why it is set again before the next one.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(autoEv);
  // A failed all-wait must leave autoEv set. The all-wait below succeeds after setting only
  // manual, which it could not do if this one had taken autoEv.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);  // the all-wait took it

  DWORD start = GetTickCount();
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 30), WAIT_TIMEOUT);
  // One millisecond of slack allows for tick rounding. The unsigned subtraction stays right even
  // if the tick count wraps in between.
  EXPECT_GE(GetTickCount() - start, 29u);
  CloseHandle(manual);
  CloseHandle(autoEv);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  static HANDLE ev;
  static std::atomic<int> woke{0};
  ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE threads[3];
  for (auto& t : threads)
    t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
          if (WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0) ++woke;
          return 0;
        },
        nullptr, 0, nullptr);
  for (int i = 0; i < 3; ++i) {
    // Setting an auto-reset event that is already set has no further effect, so two quick sets
    // could release just one thread. Each round therefore waits until woke reaches i + 1 before
    // setting again.
    SetEvent(ev);
    while (woke.load() < i + 1) Sleep(1);
  }
  EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(woke.load(), 3);
  for (HANDLE t : threads) CloseHandle(t);
  CloseHandle(ev);
}

TEST(Sync, CriticalSectionIsRecursiveAndExcludes) {
  static CRITICAL_SECTION cs;
  static long counter = 0;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // A lock that was not recursive would hang here. Each enter needs its own leave, or the threads
  // below could never get in.
  EnterCriticalSection(&cs);  // same thread again
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  HANDLE threads[4];
  for (auto& t : threads)
    t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
          for (int i = 0; i < 10000; ++i) {
            EnterCriticalSection(&cs);
            // The counter is a plain long, so only the critical section prevents lost updates.
            // Four threads of 10000 rounds must give exactly 40000.
            ++counter;
            LeaveCriticalSection(&cs);
          }
          return 0;
        },
        nullptr, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(counter, 40000);
  for (HANDLE t : threads) CloseHandle(t);
  DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value, while the exchange calls and the add return the
// old one. The variable goes 5, 6, 5, 9, stays 9 on the failed compare, then 1 and 11.
TEST(Sync, InterlockedReturnValues) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  // The new value comes before the comparand. A swap took place exactly when the returned old
  // value equals the comparand, here 9.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
  EXPECT_EQ(v, 11);
}

TEST(Libraries, SocketModuleAndErrors) {
  HMODULE ws2 = LoadLibraryA("WS2_32.DLL");
  ASSERT_NE(ws2, nullptr);
  auto gai = reinterpret_cast<LPFN_GETADDRINFO>(reinterpret_cast<void*>(GetProcAddress(ws2, "getaddrinfo")));
  auto gni = reinterpret_cast<LPFN_GETNAMEINFO>(reinterpret_cast<void*>(GetProcAddress(ws2, "getnameinfo")));
  auto fai = reinterpret_cast<LPFN_FREEADDRINFO>(reinterpret_cast<void*>(GetProcAddress(ws2, "freeaddrinfo")));
  ASSERT_TRUE(gai && gni && fai);
  EXPECT_EQ(GetProcAddress(ws2, "nosuchentry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // A numeric host is parsed without any name lookup, so the result does not depend on the network
  // or resolver.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  ASSERT_EQ(gai("::1", nullptr, &hints, &result), 0);
  ASSERT_NE(result, nullptr);
  char host[1024];
  EXPECT_EQ(gni(result->ai_addr, result->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST), 0);
  EXPECT_STREQ(host, "::1");
  // The list is released before FreeLibrary, because function pointers taken from a module must
  // not be used once it is freed.
  fai(result);
  EXPECT_TRUE(FreeLibrary(ws2));

  EXPECT_EQ(LoadLibraryA("/nonexistent/lib.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A real library, loaded twice and freed twice.
  HMODULE libm = LoadLibraryA("libm.so.6");
  ASSERT_NE(libm, nullptr);
  // Loading again gives the same handle but counts separately: two loads allow two frees, and the
  // third must fail.
  EXPECT_EQ(LoadLibraryA("libm.so.6"), libm);
  EXPECT_NE(GetProcAddress(libm, "cos"), nullptr);
  EXPECT_TRUE(FreeLibrary(libm));
  EXPECT_TRUE(FreeLibrary(libm));
  EXPECT_FALSE(FreeLibrary(libm));
}

TEST(LastError, IsPerThread) {
  SetLastError(1234);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        DWORD before = GetLastError();
        SetLastError(99);
        return before;
      },
      nullptr, 0, nullptr);
  WaitForSingleObject(t, 5000);
  // Starting at 1 keeps a failed GetExitCodeThread from passing as the expected 0, the value a new
  // thread must see before it sets its own error.
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
  // The socket error call reads the same per-thread value that SetLastError wrote.
  EXPECT_EQ(WSAGetLastError(), 1234);
}

}  // namespace
