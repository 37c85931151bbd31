// Windows as message endpoints, the per-thread message queue, timers and the
// message waits.
//
// Each thread that uses messages has a ThreadQueue: a FIFO of entries under a
// mutex (other threads post into it), an epoll instance that watches the
// thread's wake eventfd and the sockets selected to its windows, and a timer
// heap that only the owner touches. Everything the thread receives is turned
// into queue entries on the owner thread (timers, socket readiness) or by the
// poster (PostMessageA), and handed out in FIFO order.
#include "messaging.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ryn::plat {

// Carries messages from posters and timers to window procedures on the thread that made the
// window. PostMessageA finds the window in a process-wide table and pushes an entry to its owner's
// queue; GetMessageA or PeekMessageA takes the first match, and DispatchMessageA calls the
// procedure. A thread sleeps only after a look that found nothing: the look records the sequence
// number, PrepareSleep compares it, and a later Push writes the eventfd. Leftovers of dead windows
// and killed timers are dropped when next met, by `alive` and the generation number. The table
// lock and a queue's lock are never held together.
struct Window {
  uint64_t id = 0;
  // Weak, because the queue holds its windows strongly and a strong link back would be a cycle
  // that keeps both alive.
  std::weak_ptr<ThreadQueue> owner;
  DWORD ownerThread = 0;
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> userData{0};
  // Cleared before the window leaves the table; holders of an older pointer test it instead of
  // looking the window up again.
  std::atomic<bool> alive{true};
  std::atomic<bool> destroying{false};
};

namespace {

// Keeps a real tick apart from a WM_TIMER that someone posted, which has no timer to be checked
// against and must not be dropped for that.
enum class EntryKind : uint8_t { Posted, Timer };

struct Entry {
  MSG msg;
  std::shared_ptr<Window> window;  // null for thread messages
  uint64_t timerGen = 0;
  EntryKind kind = EntryKind::Posted;
};

struct TimerKey {
  uint64_t window;
  UINT_PTR id;
  bool operator<(const TimerKey& o) const { return window != o.window ? window < o.window : id < o.id; }
};

struct Timer {
  std::shared_ptr<Window> window;
  uint32_t period = 0;
  uint64_t due = 0;
  uint64_t gen = 0;
  bool pending = false;
};

// Not updated in place: a restart, a kill or FireTimerNow leaves the old item behind. It counts as
// live only while its `gen` and `due` both equal the timer's.
struct HeapItem {
  uint64_t due;
  TimerKey key;
  uint64_t gen;
  // With std::greater this puts the earliest due time on top of the heap; the default order would
  // put the latest there.
  bool operator>(const HeapItem& o) const { return due > o.due; }
};

}  // namespace

class ThreadQueue {
 public:
  ThreadQueue() : threadId(GetCurrentThreadId()), wake(ThreadWake()) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // 0 marks the wake descriptor; Gather passes any other value to NetOnReady.
    ev.data.u64 = 0;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake->fd, &ev);
  }
  ~ThreadQueue() {
    if (epfd >= 0) ::close(epfd);
  }

  // Any thread. False when the owner thread has ended.
  bool Push(Entry&& e) {
    bool wakeOwner = false;
    {
      std::lock_guard g(lock);
      // EndThreadMessaging sets `dead` under this same lock, so no entry slips in after the queue
      // has been emptied.
      if (dead) return false;
      entries.push_back(std::move(e));
      ++seq;
      // Only the first post to a sleeping owner pays for a write: three posts give three entries
      // and one wake-up.
      if (sleeping) {
        sleeping = false;
        wakeOwner = true;
      }
    }
    if (wakeOwner) {
      uint64_t one = 1;
      ssize_t r = ::write(wake->fd, &one, sizeof one);
      (void)r;
    }
    return true;
  }

  const DWORD threadId;
  std::shared_ptr<WakeFd> wake;
  int epfd = -1;

  std::mutex lock;  // guards the members up to `windows`
  std::deque<Entry> entries;
  uint64_t seq = 0;
  // Differs from the initial `seq` of 0, so PrepareSleep refuses until a look has been made.
  uint64_t seenSeq = ~0ull;
  bool sleeping = false;
  bool dead = false;
  std::vector<std::shared_ptr<Window>> windows;

  // Owner thread only.
  std::map<TimerKey, Timer> timers;
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<HeapItem>> heap;
  // One counter for all timers of the thread, so a timer set again under the same id does not get
  // the number an old tick carries.
  uint64_t nextTimerGen = 1;
  UINT_PTR nextThreadTimerId = 0x7F00;
  bool quitPending = false;
  int quitCode = 0;
  unsigned fetches = 0;
};

namespace {

struct WindowTable {
  std::shared_mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<Window>> map;
  uint64_t next = 0x10002;
};

WindowTable& Windows() {
  static WindowTable* t = new WindowTable;  // never destroyed: threads outlive statics
  return *t;
}

struct ClassTable {
  std::mutex lock;
  std::map<std::string, WNDPROC> map;  // names folded to lower case
  ATOM next = 0xC000;
};

ClassTable& Classes() {
  static ClassTable* t = new ClassTable;
  return *t;
}

// Folds ASCII letters only, whatever the locale: "MyClass" and "MYCLASS" name one class.
std::string FoldName(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

uint64_t IdOf(HWND h) { return reinterpret_cast<uint64_t>(h); }
HWND HandleOf(uint64_t id) { return reinterpret_cast<HWND>(id); }

// The result keeps the object alive, not the window: another thread may retire it once the lock is
// gone, so callers that need a live window test `alive`.
std::shared_ptr<Window> FindWindow(HWND h) {
  auto& t = Windows();
  std::shared_lock g(t.lock);
  auto it = t.map.find(IdOf(h));
  return it == t.map.end() ? nullptr : it->second;
}

// Per-thread state: the queue (made on first use) and the window of the last
// message handed out, so DispatchMessageA needs no table lookup.
struct ThreadState {
  std::shared_ptr<ThreadQueue> queue;
  std::shared_ptr<Window> lastWindow;
  // Covers threads that do not run through Trampoline. After an earlier EndThreadMessaging the
  // queue is null and little is left to do.
  ~ThreadState() { EndThreadMessaging(); }
};
thread_local ThreadState t_state;

ThreadQueue& Current() {
  if (!t_state.queue) t_state.queue = std::make_shared<ThreadQueue>();
  return *t_state.queue;
}

// Owner thread: queue every due tick (at most one pending per timer).
void RunTimers(ThreadQueue& q) {
  if (q.heap.empty()) return;
  uint64_t now = NowMs();
  while (!q.heap.empty() && q.heap.top().due <= now) {
    HeapItem item = q.heap.top();
    q.heap.pop();
    auto it = q.timers.find(item.key);
    if (it == q.timers.end() || it->second.gen != item.gen || it->second.due != item.due) continue;
    Timer& t = it->second;
    // Destroying a window leaves its timers in the map; they are removed here when they next fall
    // due.
    if (!t.window->alive.load(std::memory_order_relaxed)) {
      q.timers.erase(it);
      continue;
    }
    // If the last tick is still unread no second one is queued, but the timer is armed again all
    // the same.
    if (!t.pending) {
      t.pending = true;
      Entry e;
      e.msg = MSG{HandleOf(item.key.window), WM_TIMER, item.key.id, 0, static_cast<DWORD>(now), {0, 0}};
      e.window = t.window;
      e.timerGen = t.gen;
      e.kind = EntryKind::Timer;
      // Push takes the queue lock, so RunTimers must not be called with that lock held.
      q.Push(std::move(e));
    }
    // With a period of 100, a timer due at 1000 but run at 1350 ticks once and is next due at
    // 1450.
    t.due = now + t.period;  // no catch-up
    q.heap.push({t.due, item.key, t.gen});
  }
}

// Milliseconds until the next timer falls due, -1 for none.
int NextTimerMs(ThreadQueue& q) {
  while (!q.heap.empty()) {
    const HeapItem& item = q.heap.top();
    auto it = q.timers.find(item.key);
    // Stale items are popped, or a killed timer would cut the sleep short for nothing.
    if (it == q.timers.end() || it->second.gen != item.gen || it->second.due != item.due) {
      q.heap.pop();
      continue;
    }
    uint64_t now = NowMs();
    // The cap of 2^30 ms keeps the value within an int.
    return item.due <= now ? 0 : static_cast<int>(std::min<uint64_t>(item.due - now, 1u << 30));
  }
  return -1;
}

// Owner thread: harvest the epoll (socket readiness, wake-ups).
void Gather(ThreadQueue& q, int timeoutMs) {
  epoll_event events[64];
  // On a signal or an error n is -1, the loop is skipped and the callers go on to look at the
  // queue.
  int n = ::epoll_wait(q.epfd, events, 64, timeoutMs);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t v;
      // Reads until nothing is left, which relies on a non-blocking descriptor. Left unread, the
      // eventfd would make each later epoll_wait return at once.
      while (::read(q.wake->fd, &v, sizeof v) > 0) {
      }
    } else {
      NetOnReady(events[i].data.u64, events[i].events);
    }
  }
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  // A filter of -1 takes thread messages only, null takes everything, and a window handle still
  // lets WM_QUIT through. The message range holds for WM_QUIT too, unless lo and hi are both 0.
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && m.hwnd != filter && m.message != WM_QUIT) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Owner thread: the first entry that passes the filters.
bool Fetch(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  std::lock_guard g(q.lock);
  for (auto it = q.entries.begin(); it != q.entries.end();) {
    Entry& e = *it;
    if (e.window && !e.window->alive.load(std::memory_order_relaxed)) {
      it = q.entries.erase(it);  // queued for a window that is gone
      continue;
    }
    Timer* timer = nullptr;
    if (e.kind == EntryKind::Timer) {
      auto t = q.timers.find({e.window->id, e.msg.wParam});
      if (t == q.timers.end() || t->second.gen != e.timerGen) {
        it = q.entries.erase(it);  // killed or restarted since it was queued
        continue;
      }
      timer = &t->second;
    }
    // A rejected entry keeps its place for a later look with other filters.
    if (!Matches(e.msg, filter, lo, hi)) {
      ++it;
      continue;
    }
    *out = e.msg;
    if (remove) {
      // A peek that leaves the tick in the queue must leave `pending` set, or RunTimers would
      // queue a second one.
      if (timer) timer->pending = false;
      // `e` refers into the deque, so the window is moved out before the erase destroys the entry.
      t_state.lastWindow = std::move(e.window);
      q.entries.erase(it);
    }
    return true;
  }
  // Quit is a flag, not an entry. It is reported when no queued entry passes the filters, so
  // matching messages come first, even those posted after PostQuitMessage.
  if (q.quitPending && Matches(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}}, filter, lo, hi)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) q.quitPending = false;
    return true;
  }
  // Recorded under the lock that Push takes, so any later post makes `seq` differ and PrepareSleep
  // refuse. Entries the filters rejected are not news, so a filtered wait can still sleep.
  q.seenSeq = q.seq;
  return false;
}

// Owner thread: a non-blocking look with every source harvested.
bool PeekCore(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  // Every so often the sockets are looked at even while the queue is full,
  // so that a flood of posts cannot starve them.
  if ((++q.fetches & 31) == 0) Gather(q, 0);
  RunTimers(q);
  // A hit here saves the epoll call; only a miss pays for the harvest and a second look.
  if (Fetch(q, out, filter, lo, hi, remove)) return true;
  Gather(q, 0);
  RunTimers(q);
  return Fetch(q, out, filter, lo, hi, remove);
}

// Owner thread: arms the wake-up for posts; false when something arrived
// since the last failed look (then look again instead of sleeping).
bool PrepareSleep(ThreadQueue& q) {
  std::lock_guard g(q.lock);
  if (q.seq != q.seenSeq) return false;
  q.sleeping = true;
  return true;
}

// Needed when a timer or a socket ended the wait, since then no Push has cleared the flag and the
// next post would write the eventfd for an owner that is awake.
void EndSleep(ThreadQueue& q) {
  std::lock_guard g(q.lock);
  q.sleeping = false;
}

// Takes nothing out and applies no filters: any entry not tied to a dead window counts as input.
// An empty look is recorded as in Fetch, so that PrepareSleep can succeed.
bool AnyInput(ThreadQueue& q) {
  Gather(q, 0);
  RunTimers(q);
  std::lock_guard g(q.lock);
  for (auto it = q.entries.begin(); it != q.entries.end();) {
    if (it->window && !it->window->alive.load(std::memory_order_relaxed)) {
      it = q.entries.erase(it);
      continue;
    }
    return true;
  }
  if (q.quitPending) return true;
  q.seenSeq = q.seq;
  return false;
}

void RetireWindow(const std::shared_ptr<Window>& w) {
  w->alive.store(false);
  {
    auto& t = Windows();
    std::unique_lock g(t.lock);
    t.map.erase(w->id);
  }
  if (auto q = w->owner.lock()) {
    std::lock_guard g(q->lock);
    auto& v = q->windows;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == w) {
        // The list has no order to keep, so the last element fills the gap.
        v[i] = v.back();
        v.pop_back();
        break;
      }
    }
  }
}

}  // namespace

// Must run on the ending thread, since it works on t_state. Moving the queue out first makes a
// second call harmless. The windows go without a WM_DESTROY.
void EndThreadMessaging() {
  std::shared_ptr<ThreadQueue> q = std::move(t_state.queue);
  t_state.lastWindow.reset();
  if (!q) return;
  std::vector<std::shared_ptr<Window>> windows;
  std::deque<Entry> entries;
  {
    // Both lists are swapped out so that their contents are released, and the table lock is taken,
    // only after this lock is let go.
    std::lock_guard g(q->lock);
    q->dead = true;
    windows.swap(q->windows);
    entries.swap(q->entries);
  }
  for (auto& w : windows) {
    w->alive.store(false);
    auto& t = Windows();
    std::unique_lock g(t.lock);
    t.map.erase(w->id);
  }
  q->timers.clear();
  while (!q->heap.empty()) q->heap.pop();
}

std::shared_ptr<ThreadQueue> WindowOwnerQueue(HWND window) {
  auto w = FindWindow(window);
  if (!w || !w->alive.load()) return nullptr;
  return w->owner.lock();
}

int QueueEpollFd(const ThreadQueue& queue) { return queue.epfd; }
DWORD QueueThreadId(const ThreadQueue& queue) { return queue.threadId; }

}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& c = Classes();
  std::lock_guard g(c.lock);
  // emplace leaves an existing entry untouched, so a second registration fails and the first
  // procedure stays.
  auto [it, inserted] = c.map.emplace(FoldName(wc->lpszClassName), wc->lpfnWndProc);
  if (!inserted) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return c.next++;
}

RYNPLAT_API BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
  auto& c = Classes();
  std::lock_guard g(c.lock);
  // Windows already made are not affected, as they copied the procedure at creation.
  if (c.map.erase(FoldName(className)) == 0) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  return TRUE;
}

RYNPLAT_API HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                        HINSTANCE, LPVOID) {
  WNDPROC proc = nullptr;
  {
    auto& c = Classes();
    std::lock_guard g(c.lock);
    auto it = c.map.find(FoldName(className));
    if (it != c.map.end()) proc = it->second;
  }
  if (!proc) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  ThreadQueue& q = Current();
  auto w = std::make_shared<Window>();
  w->owner = t_state.queue;
  w->ownerThread = q.threadId;
  w->proc.store(proc);
  {
    auto& t = Windows();
    std::unique_lock g(t.lock);
    // Ids rise by 2 (0x10002, 0x10004 and so on) and are not handed out again, so a stale handle
    // does not reach a newer window.
    w->id = t.next;
    t.next += 2;
    t.map.emplace(w->id, w);
  }
  {
    std::lock_guard g(q.lock);
    q.windows.push_back(w);
  }
  return HandleOf(w->id);
}

RYNPLAT_API BOOL WINAPI DestroyWindow(HWND window) {
  auto w = FindWindow(window);
  if (!w || !w->alive.load()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->destroying.exchange(true)) return TRUE;  // already on its way (destroyed from its own WM_DESTROY)
  // The procedure runs on the owner thread only, and before RetireWindow, so its handlers can
  // still use the handle.
  if (w->ownerThread == GetCurrentThreadId()) {
    WNDPROC proc = w->proc.load();
    proc(window, WM_DESTROY, 0, 0);
    proc(window, WM_NCDESTROY, 0, 0);
  }
  RetireWindow(w);
  return TRUE;
}

RYNPLAT_API BOOL WINAPI IsWindow(HWND window) {
  auto w = FindWindow(window);
  return w && w->alive.load() ? TRUE : FALSE;
}

RYNPLAT_API DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  auto w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = GetCurrentProcessId();
  return w->ownerThread;
}

RYNPLAT_API LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  auto w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The old value may itself be 0, so the error is cleared first: a caller that gets 0 can tell a
  // result from a failure by the last error.
  SetLastError(0);
  switch (index) {
    case GWLP_USERDATA:
      return w->userData.exchange(value);
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

RYNPLAT_API LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) {
  auto w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA:
      return w->userData.load();
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc.load());
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

RYNPLAT_API LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

RYNPLAT_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Entry e;
  e.msg = MSG{window, message, wParam, lParam, 0, {0, 0}};
  if (window == nullptr) return Current().Push(std::move(e));
  std::shared_ptr<ThreadQueue> q;
  {
    auto& t = Windows();
    std::shared_lock g(t.lock);
    auto it = t.map.find(IdOf(window));
    if (it != t.map.end() && it->second->alive.load(std::memory_order_relaxed)) {
      e.window = it->second;
      // Holding the queue lets Push run after the table lock is released. If the owner ends in
      // between, Push returns false and the post fails.
      q = it->second->owner.lock();
    }
  }
  if (!q || !q->Push(std::move(e))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

RYNPLAT_API void WINAPI PostQuitMessage(int exitCode) {
  ThreadQueue& q = Current();
  std::lock_guard g(q.lock);
  q.quitPending = true;
  q.quitCode = exitCode;
  // Counts as news, so PrepareSleep refuses and the thread looks again instead of sleeping over
  // the quit.
  ++q.seq;
}

RYNPLAT_API BOOL WINAPI GetMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  ThreadQueue& q = Current();
  for (;;) {
    if (PeekCore(q, msg, window, minFilter, maxFilter, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
    if (!PrepareSleep(q)) continue;
    // A post that lands between PrepareSleep and this wait is not lost: it has written the
    // eventfd, and epoll_wait returns at once.
    Gather(q, NextTimerMs(q));
    EndSleep(q);
  }
}

RYNPLAT_API BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return PeekCore(Current(), msg, window, minFilter, maxFilter, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

RYNPLAT_API BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

RYNPLAT_API LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || msg->hwnd == nullptr) return 0;
  // A reference of its own, because the procedure may destroy the window or fetch another message,
  // which replaces lastWindow.
  std::shared_ptr<Window> w;
  if (t_state.lastWindow && t_state.lastWindow->id == IdOf(msg->hwnd))
    w = t_state.lastWindow;
  else
    w = FindWindow(msg->hwnd);
  if (!w || !w->alive.load(std::memory_order_relaxed) || w->ownerThread != GetCurrentThreadId()) return 0;
  WNDPROC proc = w->proc.load(std::memory_order_relaxed);
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

RYNPLAT_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                                     DWORD, DWORD flags) {
  ThreadQueue& q = Current();
  WaitHooks hooks;
  // The epoll covers posts and sockets. Timers have no descriptor, so beforeBlock limits the wait
  // through maxMs instead.
  hooks.blockFd = q.epfd;
  hooks.ctx = &q;
  hooks.ready = [](void* ctx) { return AnyInput(*static_cast<ThreadQueue*>(ctx)); };
  hooks.beforeBlock = [](void* ctx, int* maxMs) {
    auto& tq = *static_cast<ThreadQueue*>(ctx);
    if (!PrepareSleep(tq)) return false;
    *maxMs = NextTimerMs(tq);
    return true;
  };
  hooks.afterBlock = [](void* ctx) {
    auto& tq = *static_cast<ThreadQueue*>(ctx);
    EndSleep(tq);
  };
  return WaitCore(count, handles, (flags & MWMO_WAITALL) != 0, milliseconds, &hooks);
}

RYNPLAT_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                   DWORD milliseconds, DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

RYNPLAT_API UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC) {
  ThreadQueue& q = Current();
  std::shared_ptr<Window> w;
  if (window) {
    w = FindWindow(window);
    if (!w || !w->alive.load() || w->ownerThread != q.threadId) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  } else {
    // A thread timer: a fresh id, delivered as a thread message.
    id = q.nextThreadTimerId++;
    // This window is in no table. Its id of 0 equals that of a null handle, so KillTimer(nullptr,
    // id) finds the timer, and the usual `alive` and generation checks work on it.
    w = std::make_shared<Window>();
    w->id = 0;
  }
  // With a period of 0 the timer would be due again at once and RunTimers would not leave its
  // loop.
  if (elapse == 0) elapse = 1;
  TimerKey key{w->id, id};
  Timer& t = q.timers[key];
  t.window = w;
  t.period = elapse;
  t.due = NowMs() + elapse;
  // Setting a running timer reuses its map entry. The new number voids a tick still in the queue,
  // which is why `pending` can go back to false.
  t.gen = q.nextTimerGen++;
  t.pending = false;
  q.heap.push({t.due, key, t.gen});
  return id;
}

RYNPLAT_API BOOL WINAPI KillTimer(HWND window, UINT_PTR id) {
  ThreadQueue& q = Current();
  if (q.timers.erase({IdOf(window), id}) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

namespace ryn {

RYNPLAT_API PumpResult PumpMessages(DWORD milliseconds, const std::function<bool()>& until) {
  const bool forever = milliseconds == INFINITE;
  const uint64_t deadline = forever ? 0 : NowMs() + milliseconds;
  MSG msg;
  for (;;) {
    if (until && until()) return PumpResult::Predicate;
    DWORD wait = INFINITE;
    if (!forever) {
      uint64_t now = NowMs();
      if (now >= deadline) return PumpResult::Timeout;
      // Fits a DWORD, since the rest is at most `milliseconds`.
      wait = static_cast<DWORD>(deadline - now);
    }
    if (until) wait = std::min<DWORD>(wait, 50);  // the predicate may change without a message
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, 0);
    // Drains the queue, because the wait tells only that there is input, not how much.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return PumpResult::Quit;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      // Asked after each message too, so the pump stops before it takes out another one.
      if (until && until()) return PumpResult::Predicate;
    }
  }
}

RYNPLAT_API BOOL FireTimerNow(HWND window, UINT_PTR id) {
  ThreadQueue& q = Current();
  auto it = q.timers.find({IdOf(window), id});
  if (it == q.timers.end()) return FALSE;
  // The changed `due` makes the old heap item stale and the new one live. The tick is queued by
  // the next RunTimers, behind entries already there, and the period then counts from that run.
  it->second.due = NowMs();
  q.heap.push({it->second.due, it->first, it->second.gen});
  return TRUE;
}

}  // namespace ryn
