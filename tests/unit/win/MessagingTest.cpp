// Windows, message queues, filters, timers and window destruction.
#include "rynplat/win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Exercises a thread's message queue: posting, filtered taking, timers, quitting, waiting and the
// destruction of windows. Tests either take messages and look at the MSG itself, or dispatch them
// to RecordingProc, which records them through t_seen and then runs the hook in t_onMessage. The
// fixture sets both pointers before a test and clears them after it, and it starts from an empty
// queue. Both are thread-local, so a thread started by a test has neither a record nor a hook.
struct Seen {
  HWND window;
  UINT message;
  WPARAM wParam;
};

// Points at the running fixture's vector, so TearDown must clear it before that vector goes away.
thread_local std::vector<Seen>* t_seen = nullptr;
// What a test wants the procedure to do on a message (null: just record).
thread_local void (*t_onMessage)(HWND, UINT, WPARAM) = nullptr;

// The two destroy messages return early, so tearing a window down adds nothing to the record.
// Recording comes before the hook: a handler that pumps messages itself then finds its own message
// listed ahead of the ones it handles inside. Tests compare DispatchMessageA's result with the 7.
LRESULT WINAPI RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY || message == WM_NCDESTROY) return 0;
  if (t_seen) t_seen->push_back({window, message, wParam});
  if (t_onMessage) t_onMessage(window, message, wParam);
  return 7;
}

class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static initialiser runs once per process. Registering the name again for the next test
    // would fail with ERROR_CLASS_ALREADY_EXISTS.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = RecordingProc;
      wc.lpszClassName = "TestRecordingClass";
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    t_seen = &seen;
    t_onMessage = nullptr;
    // Leftovers of an earlier test on this thread are taken without being dispatched, so no
    // handler runs for them.
    DrainQueue();
    seen.clear();
  }
  void TearDown() override {
    // A test may have destroyed some of its windows already, and a failed creation leaves a null
    // here; IsWindow skips both.
    for (HWND w : windows)
      if (IsWindow(w)) DestroyWindow(w);
    t_seen = nullptr;
    t_onMessage = nullptr;
  }
  HWND NewWindow() {
    HWND w = CreateWindowExA(0, "TestRecordingClass", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    windows.push_back(w);
    return w;
  }
  static void DrainQueue() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  // Dispatches everything queued now.
  static int DispatchAll() {
    // The queue is looked at again after each dispatch, so messages that a handler posts meanwhile
    // are dispatched and counted too.
    MSG m;
    int n = 0;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&m);
      ++n;
    }
    return n;
  }
  std::vector<Seen> seen;
  std::vector<HWND> windows;
};

TEST_F(Messaging, HandlesAreDistinctAndClassesRegisterOnce) {
  HWND a = NewWindow(), b = NewWindow();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsWindow(a));
  EXPECT_EQ(GetWindowThreadProcessId(a, nullptr), GetCurrentThreadId());
  WNDCLASSA wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = "testrecordingclass";  // names compare without case
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);

  // The call returns the previous value, which is 0 for a new window. Reading b afterwards shows
  // that the value belongs to one window and not to the class.
  EXPECT_EQ(SetWindowLongPtrA(a, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrA(a, GWLP_USERDATA), 1234);
  EXPECT_EQ(GetWindowLongPtrA(b, GWLP_USERDATA), 0);
}

TEST_F(Messaging, PostsArriveInOrderAndDispatchReachesTheProcedure) {
  HWND a = NewWindow(), b = NewWindow();
  // Even numbers go to b and odd ones to a, so the order is checked across windows and not just
  // within one.
  for (UINT i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageA(i % 2 ? a : b, WM_USER + i, i, 0));
  MSG m;
  for (UINT i = 0; i < 5; ++i) {
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER + i);
    EXPECT_EQ(m.hwnd, i % 2 ? a : b);
    EXPECT_EQ(DispatchMessageA(&m), 7);
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].wParam, 4u);
}

TEST_F(Messaging, PeekFiltersByWindowAndRange) {
  HWND a = NewWindow(), b = NewWindow();
  struct Case {
    const char* name;
    HWND filter;
    UINT lo, hi;
    UINT expected;  // 0: nothing passes
  };
  // As a window filter, -1 selects messages posted to the thread itself, those with a null window.
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  // A range of 0 to 0 means no range. With window a and WM_USER + 4 to WM_USER + 4, the posts 1
  // and 3 of the same window must be passed over.
  const Case cases[] = {
      {"all", nullptr, 0, 0, WM_USER + 1},
      {"window b", b, 0, 0, WM_USER + 2},
      {"range", nullptr, WM_USER + 3, WM_USER + 9, WM_USER + 3},
      {"window and range", a, WM_USER + 4, WM_USER + 4, WM_USER + 4},
      {"window and range mismatch", b, WM_USER + 3, WM_USER + 3, 0},
      {"thread messages only", threadOnly, 0, 0, WM_USER + 5},
      {"nothing in range", nullptr, WM_APP, WM_APP + 5, 0},
  };
  for (const Case& c : cases) {
    // A case that expects nothing leaves its five posts behind, so each case empties the queue
    // before posting its own.
    DrainQueue();
    PostMessageA(a, WM_USER + 1, 0, 0);
    PostMessageA(b, WM_USER + 2, 0, 0);
    PostMessageA(a, WM_USER + 3, 0, 0);
    PostMessageA(a, WM_USER + 4, 0, 0);
    PostMessageA(nullptr, WM_USER + 5, 0, 0);
    MSG m{};
    BOOL got = PeekMessageA(&m, c.filter, c.lo, c.hi, PM_NOREMOVE);
    if (c.expected == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(m.message, c.expected) << c.name;
    // PM_NOREMOVE left it; PM_REMOVE takes the same one, and only it.
    MSG r{};
    ASSERT_TRUE(PeekMessageA(&r, c.filter, c.lo, c.hi, PM_REMOVE)) << c.name;
    EXPECT_EQ(r.message, c.expected) << c.name;
    int left = 0;
    while (PeekMessageA(&r, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_NE(r.message, c.expected) << c.name;
      ++left;
    }
    // Five were posted and one was taken.
    EXPECT_EQ(left, 4) << c.name;
  }
}

// Taking messages out of order by filter leaves the rest in order, and
// skips what no longer counts: ticks of a killed timer, messages of a window
// destroyed meanwhile.
TEST_F(Messaging, FilteredTakesLeaveTheRestInOrder) {
  HWND a = NewWindow(), b = NewWindow(), gone = NewWindow();
  // With a period of 1 ms and a sleep of 5 ms the tick is due before anything is posted. The peek
  // then leaves it queued, so the later KillTimer has an older entry to drop.
  ASSERT_EQ(SetTimer(b, 7, 1, nullptr), 7u);
  Sleep(5);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, b, WM_TIMER, WM_TIMER, PM_NOREMOVE));  // b's tick is queued first
  for (UINT i = 0; i < 3; ++i) {
    PostMessageA(a, WM_USER + i, 0, 0);
    PostMessageA(gone, WM_USER + i, 0, 0);
    PostMessageA(b, WM_USER + i, 0, 0);
  }
  PostMessageA(nullptr, WM_USER + 9, 0, 0);
  KillTimer(b, 7);
  DestroyWindow(gone);
  struct Take {
    HWND filter;
    UINT lo, hi;
    HWND window;  // what comes out
    UINT message;
  };
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  // Without the killed tick and the destroyed window the queue holds a0 b0 a1 b1 a2 b2 and the
  // thread's 9. The first four takes remove b0, b2, a1 and 9, which leaves a0 b1 a2 for the
  // unfiltered ones.
  const Take takes[] = {
      {b, 0, 0, b, WM_USER + 0},                        // not the killed tick before it
      {b, WM_USER + 2, WM_USER + 2, b, WM_USER + 2},    // from the middle of b's own
      {nullptr, WM_USER + 1, WM_USER + 1, a, WM_USER + 1},
      {threadOnly, 0, 0, nullptr, WM_USER + 9},
      {nullptr, 0, 0, a, WM_USER + 0},                  // then the rest, oldest first
      {nullptr, 0, 0, b, WM_USER + 1},
      {nullptr, 0, 0, a, WM_USER + 2},
  };
  for (const Take& t : takes) {
    SCOPED_TRACE(t.message);
    ASSERT_TRUE(PeekMessageA(&m, t.filter, t.lo, t.hi, PM_REMOVE));
    EXPECT_EQ(m.hwnd, t.window);
    EXPECT_EQ(m.message, t.message);
  }
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&m, gone, 0, 0, PM_REMOVE));

  // WM_QUIT posted to a window passes any window filter.
  PostMessageA(a, WM_USER, 0, 0);
  PostMessageA(a, WM_QUIT, 0, 0);
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  // The quit is gone after one take, and a's older WM_USER stays hidden from b's filter until the
  // next peek asks for a.
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE) == FALSE);
  ASSERT_TRUE(PeekMessageA(&m, a, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER);
}

TEST_F(Messaging, QuitComesAfterQueuedMessages) {
  HWND a = NewWindow();
  // The quit is requested first and still comes out last, because it is reported only once no
  // posted message is left. GetMessageA then answers FALSE with the exit code 3 in wParam, and a
  // further peek finds nothing.
  PostQuitMessage(3);
  PostMessageA(a, WM_USER, 0, 0);
  MSG m;
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messaging, PostsFromOtherThreadsWakeTheOwner) {
  HWND a = NewWindow();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<HANDLE> threads;
  struct Arg {
    HWND window;
    UINT base;
  };
  // Sized before the first thread starts, since the threads hold pointers to the elements and a
  // growing vector would move them.
  std::vector<Arg> args(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    args[t] = {a, static_cast<UINT>(t)};
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* arg = static_cast<Arg*>(p);
          for (int i = 0; i < kEach; ++i) PostMessageA(arg->window, WM_USER + 100, arg->base, i);
          return 0;
        },
        &args[t], 0, nullptr));
  }
  // Starting at -1 makes the first lParam, 0, satisfy the same "last plus one" check as the
  // others. wParam carries the poster's number and picks the entry.
  std::vector<LPARAM> last(kThreads, -1);
  MSG m;
  for (int i = 0; i < kThreads * kEach; ++i) {
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    ASSERT_EQ(m.message, WM_USER + 100);
    // Each poster's messages stay in its order.
    EXPECT_EQ(m.lParam, last[m.wParam] + 1);
    last[m.wParam] = m.lParam;
  }
  for (HANDLE h : threads) {
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST_F(Messaging, TimerTicksOncePeriodAfterSetAndNeverPilesUp) {
  HWND a = NewWindow();
  ASSERT_EQ(SetTimer(a, 5, 30, nullptr), 5u);
  DWORD start = GetTickCount();
  MSG m;
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, 5u);
  // The start is read after the timer was set and ticks count whole milliseconds, so a full 30 ms
  // period can measure as 29.
  EXPECT_GE(GetTickCount() - start, 29u);  // first tick one period after set

  // Not taking ticks for several periods leaves exactly one pending.
  Sleep(150);
  int ticks = 0;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) ticks += m.message == WM_TIMER;
  EXPECT_EQ(ticks, 1);

  // KillTimer also drops a tick already queued.
  Sleep(40);
  // 40 ms is longer than the period, so another tick is due. The peek leaves it in place for
  // KillTimer to remove, and the second KillTimer fails because the timer no longer exists.
  EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(KillTimer(a, 5));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(KillTimer(a, 5));
}

TEST_F(Messaging, FireTimerNowDrivesATickWithoutWaiting) {
  HWND a = NewWindow();
  // A period of a minute keeps the timer from falling due by itself, so the tick below can come
  // only from FireTimerNow.
  ASSERT_EQ(SetTimer(a, 1, 60000, nullptr), 1u);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  ASSERT_TRUE(ryn::FireTimerNow(a, 1));
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));  // and the next is a period away again
  EXPECT_FALSE(ryn::FireTimerNow(a, 2));
  KillTimer(a, 1);
}

TEST_F(Messaging, TicksAreNotStarvedByAFloodOfPosts) {
  HWND a = NewWindow();
  SetTimer(a, 9, 10, nullptr);
  // Keep the queue always non-empty for well over the period.
  PostMessageA(a, WM_USER, 0, 0);
  bool ticked = false;
  MSG m;
  DWORD start = GetTickCount();
  // Each WM_USER taken is replaced by a new one, so a post is waiting whenever the timer falls
  // due. Were ticks handed out only on an empty queue, the loop would run its full 2 s and ticked
  // would stay false.
  while (!ticked && GetTickCount() - start < 2000) {
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    if (m.message == WM_TIMER) {
      ticked = true;
    } else {
      PostMessageA(a, WM_USER, 0, 0);
    }
  }
  EXPECT_TRUE(ticked);
  KillTimer(a, 9);
}

TEST_F(Messaging, DestroyInsideOwnHandlerDropsWhatIsQueued) {
  HWND a = NewWindow();
  // The hook is a plain function pointer, so the lambda cannot capture anything; whatever it needs
  // must come from its arguments or from static or thread-local variables.
  t_onMessage = [](HWND w, UINT message, WPARAM) {
    if (message == WM_USER) {
      EXPECT_TRUE(DestroyWindow(w));
    }
  };
  SetTimer(a, 1, 1, nullptr);
  PostMessageA(a, WM_USER, 0, 0);
  PostMessageA(a, WM_USER + 1, 0, 0);
  // Lets the 1 ms timer fall due while the posts are still queued, so the destroy has a tick to
  // discard as well.
  Sleep(5);
  DispatchAll();
  ASSERT_EQ(seen.size(), 1u);  // neither the second post nor the tick arrived
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(PostMessageA(a, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(a));
  EXPECT_EQ(SetTimer(a, 1, 10, nullptr), 0u);
}

TEST_F(Messaging, DestroyFromAnotherThreadAndAfterTheOwnerEnded) {
  HWND a = NewWindow();
  PostMessageA(a, WM_USER, 0, 0);
  // Win32 itself lets only the creating thread destroy a window; here the call from another thread
  // is expected to succeed. Its result travels back as the exit code, 1 for success.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return DestroyWindow(static_cast<HWND>(p)) ? 1 : 0; }, a, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
  // The WM_USER posted before the destroy went with the window.
  EXPECT_EQ(DispatchAll(), 0);
  EXPECT_TRUE(seen.empty());

  // A thread that ends takes its windows and timers with it.
  static HWND s_made;
  t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        s_made = CreateWindowExA(0, "TestRecordingClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        SetTimer(s_made, 1, 1, nullptr);
        PostMessageA(s_made, WM_USER, 0, 0);
        return 0;
      },
      nullptr, 0, nullptr);
  // The wait must come before the checks: the windows go when their thread ends, and s_made is
  // written by that thread.
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  ASSERT_NE(s_made, nullptr);
  EXPECT_FALSE(IsWindow(s_made));
  EXPECT_FALSE(PostMessageA(s_made, WM_USER, 0, 0));
  EXPECT_FALSE(DestroyWindow(s_made));
  EXPECT_EQ(SetWindowLongPtrA(s_made, GWLP_USERDATA, 1), 0);
}

// Windows destroyed in any order leave the others to the thread, which
// takes exactly those with it when it ends.
TEST_F(Messaging, ThreadEndTakesTheWindowsLeftAfterDestroysInAnyOrder) {
  static HWND s_made[5];
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        for (HWND& w : s_made)
          w = CreateWindowExA(0, "TestRecordingClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        // Removes the first, the last and then the first of those left, so 2 and 3 remain. Exit
        // code 1 means that a survivor was lost or refused a post, 2 that the queue did not give
        // back exactly two messages.
        DestroyWindow(s_made[0]);
        DestroyWindow(s_made[4]);
        DestroyWindow(s_made[1]);
        for (int i : {2, 3})
          if (!IsWindow(s_made[i]) || !PostMessageA(s_made[i], WM_USER, 0, 0)) return 1;
        MSG m;
        int got = 0;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) got += m.message == WM_USER;
        return got == 2 ? 0 : 2;
      },
      nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // The thread returns 0, 1 or 2, so a 9 that is still here shows that no exit code was written.
  DWORD code = 9;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(t);
  for (HWND w : s_made) EXPECT_FALSE(IsWindow(w));
}

TEST_F(Messaging, NestedLoopInsideAHandler) {
  HWND a = NewWindow();
  t_onMessage = [](HWND w, UINT message, WPARAM) {
    // Without this return the inner messages would start pumps of their own.
    if (message != WM_USER) return;
    // Pump inside the handler until the inner message has been handled.
    PostMessageA(w, WM_USER + 1, 0, 0);
    bool inner = false;
    // The predicate can rely on the record because RecordingProc writes it before calling the
    // hook. The inner pump handles WM_USER + 2 first, which does not satisfy it, then WM_USER + 1,
    // which does. The 2 s only bound a failure.
    auto r = ryn::PumpMessages(2000, [&] {
      for (auto& s : *t_seen) inner = inner || s.message == WM_USER + 1;
      return inner;
    });
    EXPECT_EQ(r, ryn::PumpResult::Predicate);
  };
  PostMessageA(a, WM_USER, 0, 0);
  PostMessageA(a, WM_USER + 2, 0, 0);
  DispatchAll();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, WM_USER);
  EXPECT_EQ(seen[1].message, WM_USER + 2);  // already queued, so taken by the inner loop first
  EXPECT_EQ(seen[2].message, WM_USER + 1);
}

TEST_F(Messaging, MsgWaitWakesOnPostsEventsAndTimeOut) {
  HWND a = NewWindow();
  // Time-out with nothing there.
  DWORD start = GetTickCount();
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - start, 29u);

  // A post from another thread.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        Sleep(20);
        PostMessageA(static_cast<HWND>(p), WM_USER, 0, 0);
        return 0;
      },
      a, 0, nullptr);
  // Input is reported as WAIT_OBJECT_0 plus the number of handles, which is WAIT_OBJECT_0 itself
  // when there are none.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  // Taking the post also empties the queue, so the wait for the event below is not woken by it.
  EXPECT_EQ(DispatchAll(), 1);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);

  // An event set by another thread: its index, not the input index.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        Sleep(20);
        SetEvent(p);
        return 0;
      },
      e, 0, nullptr);
  // With one handle, input would answer WAIT_OBJECT_0 + 1, so this value can only mean the event.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  CloseHandle(e);

  // A timer falling due.
  SetTimer(a, 3, 20, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  KillTimer(a, 3);
}

TEST_F(Messaging, PumpMessagesStopsAtQuitOrTime) {
  HWND a = NewWindow();
  PostMessageA(a, WM_USER, 0, 0);
  PostQuitMessage(0);
  // The post is dispatched before the quit ends the pump, hence one record. The quit is used up by
  // that, so the next call runs to its time limit.
  EXPECT_EQ(ryn::PumpMessages(2000), ryn::PumpResult::Quit);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(ryn::PumpMessages(20), ryn::PumpResult::Timeout);

  // A handler that always posts the next message keeps the queue busy; the
  // pump still returns at its time, long before the stream stops by itself.
  static DWORD s_streamEnd;
  // The stream could last 3 s against the pump's 50 ms, which leaves a wide margin for telling a
  // pump that keeps its time from one that waits for an empty queue.
  s_streamEnd = GetTickCount() + 3000;
  t_onMessage = [](HWND w, UINT message, WPARAM) {
    if (message == WM_USER + 1 && GetTickCount() < s_streamEnd) PostMessageA(w, WM_USER + 1, 0, 0);
  };
  PostMessageA(a, WM_USER + 1, 0, 0);
  t_seen = nullptr;  // nothing to record: the stream is long
  EXPECT_EQ(ryn::PumpMessages(50), ryn::PumpResult::Timeout);
  EXPECT_LT(GetTickCount(), s_streamEnd);  // returned while messages kept coming
  t_onMessage = nullptr;
  // The last post of the stream may still be queued. Draining takes it without dispatching, so no
  // handler can post a successor.
  DrainQueue();
}

}  // namespace
