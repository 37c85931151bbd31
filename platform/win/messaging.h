// Internal: windows and the per-thread message queues, shared by the files of
// the message layer and by the socket layer.
//
//   windows.cpp  window classes, the window table, the window calls, posting
//   queue.cpp    a thread's queue: entries and filters, sleeping and waking,
//                the readiness harvest
//   timers.cpp   window timers
//   waits.cpp    MsgWaitForMultipleObjects
//   pump.cpp     GetMessageA, PeekMessageA, DispatchMessageA, PumpMessages
//
// Locking rule:
// - A queue's lock guards its entries, its window list and the entry lists of
//   the windows it owns. It is the innermost lock: nothing else is locked
//   while it is held, and no window procedure, socket call or blocking wait
//   runs under it.
// - A window-table shard's lock guards that shard's map only; it is never
//   held together with any other lock.
// - A socket slot's lock may be held while posting to a queue (slot first,
//   queue second, never the other way).
// - What is marked "owner thread" has no lock: only the thread that owns the
//   queue touches it (timers, the quit request, the last window handed out).
#pragma once

#include "kernel.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace ryn::plat {

class ThreadQueue;

inline uint64_t IdOf(HWND h) { return reinterpret_cast<uint64_t>(h); }
inline HWND HandleOf(uint64_t id) { return reinterpret_cast<HWND>(id); }
// The filter of GetMessageA/PeekMessageA that passes thread messages only.
inline HWND ThreadOnlyFilter() { return reinterpret_cast<HWND>(static_cast<intptr_t>(-1)); }

// Ascending sequence numbers of one window's entries in its owner's queue.
class SeqList {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  uint64_t operator[](size_t i) const { return items_[head_ + i]; }
  void push_back(uint64_t seq) { items_.push_back(seq); }
  // The position of seq; size() when it is not there.
  size_t find(uint64_t seq) const;
  void erase(size_t i);
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint64_t> items_;
  size_t head_ = 0;  // items before it are gone
};

struct Window {
  Window(uint64_t windowId, std::shared_ptr<ThreadQueue> ownerQueue, DWORD thread, WNDPROC procedure)
      : id(windowId), owner(std::move(ownerQueue)), ownerThread(thread), proc(procedure) {}

  const uint64_t id;
  // Never changes; the cycle with the queue's window list ends when the
  // window is retired or its thread ends.
  const std::shared_ptr<ThreadQueue> owner;
  const DWORD ownerThread;
  std::atomic<WNDPROC> proc;
  std::atomic<LONG_PTR> userData{0};
  std::atomic<bool> alive{true};
  std::atomic<bool> destroying{false};

  // Guarded by the owner's queue lock.
  size_t listIndex = SIZE_MAX;  // position in the owner's window list
  SeqList queued;               // this window's entries waiting in the queue
};

struct Entry {
  MSG msg;
  std::shared_ptr<Window> window;  // null for thread messages
  uint64_t timerGen = 0;           // a tick: the generation of the timer that queued it
  bool taken = false;              // taken out of order; dropped when it reaches the front
};

// Window timers of one thread. Owner thread only.
class TimerSet {
 public:
  // Starts (or restarts) the timer; the first tick falls due one period on.
  void Set(const std::shared_ptr<Window>& window, UINT_PTR id, UINT elapse);
  bool Kill(uint64_t window, UINT_PTR id);
  // Makes a running timer due now.
  bool FireNow(uint64_t window, UINT_PTR id);
  // Queues a tick for every timer that fell due (at most one pending each,
  // no catch-up).
  void RunDue(ThreadQueue& queue);
  // Milliseconds until the next tick falls due, -1 for none.
  int NextDueMs();
  // Whether a tick queued with `gen` still belongs to a running timer.
  bool IsCurrent(uint64_t window, UINT_PTR id, uint64_t gen) const;
  // The tick was handed out: the timer may queue its next one.
  void TickTaken(uint64_t window, UINT_PTR id);
  void Clear();

 private:
  struct Key {
    uint64_t window;
    UINT_PTR id;
    bool operator<(const Key& o) const { return window != o.window ? window < o.window : id < o.id; }
  };
  struct Timer {
    std::shared_ptr<Window> window;
    uint32_t period = 0;
    uint64_t due = 0;
    uint64_t gen = 0;
    bool pending = false;
  };
  struct Due {
    uint64_t due;
    Key key;
    uint64_t gen;
    bool operator>(const Due& o) const { return due > o.due; }
  };
  const Timer* Live(const Due& d) const;

  std::map<Key, Timer> timers_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap_;
  uint64_t nextGen_ = 1;
};

// The message queue of one thread: a FIFO that any thread appends to, a wake
// descriptor that rouses the owner when it sleeps, and (made when the first
// socket is selected) an epoll that watches the sockets selected to the
// thread's windows.
class ThreadQueue {
 public:
  // The queue for the calling thread, or null (with the last error) when its
  // wake descriptor cannot be made.
  static std::shared_ptr<ThreadQueue> Create();
  ThreadQueue(DWORD threadId, std::shared_ptr<WakeFd> wake) : threadId_(threadId), wake_(std::move(wake)) {}
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  DWORD ThreadId() const { return threadId_; }

  // Any thread. False when the owner ended or the entry's window is gone.
  bool Push(Entry&& entry);
  void AddWindow(const std::shared_ptr<Window>& window);
  void RemoveWindow(Window& window);
  // The epoll descriptor, made on first use; -1 when it cannot be made now
  // (a later call tries again).
  int EpollFd();

  // Owner thread. The first entry that passes the filters (window NULL: any,
  // (HWND)-1: thread messages, else that window; lo = hi = 0: any number),
  // then WM_QUIT when it was asked for. `window` is the filter window's
  // object (null for the other filters); `taken` receives the window of an
  // entry taken out.
  bool Fetch(MSG* out, HWND filter, Window* window, UINT lo, UINT hi, bool remove,
             std::shared_ptr<Window>* taken);
  // Whether anything is queued (WM_QUIT included).
  bool HasInput();
  // Arms the wake-up for posts; false when something was posted since the
  // last look that found nothing (look again instead of sleeping).
  bool PrepareSleep();
  // Awake again: posts need no wake-up until the next PrepareSleep.
  void EndSleep() { sleeping_.store(false, std::memory_order_relaxed); }
  // Waits up to timeoutMs (-1: no limit) for a post, a signal or socket
  // readiness, and turns the readiness into notifications.
  void Harvest(int timeoutMs);
  // What a wait with handles blocks on: the epoll when there is one, else the
  // wake descriptor.
  int BlockFd() const;
  // At thread end: refuses further posts and hands out the windows and
  // entries.
  void Close(std::vector<std::shared_ptr<Window>>* windows, std::deque<Entry>* entries);

  // Owner thread.
  TimerSet timers;
  bool quitPending = false;  // PostQuitMessage was called
  int quitCode = 0;
  std::shared_ptr<Window> lastTaken;  // the window of the last message taken out
  unsigned looks = 0;                 // non-blocking looks so far

 private:
  bool StaleLocked(const Entry& e) const;
  // Marks entries_[index] taken; its sequence number is at `pos` in its
  // window's list (ignored for thread messages). Its window goes to `keep`
  // when that is given.
  void TakeLocked(size_t index, size_t pos, std::shared_ptr<Window>* keep = nullptr);
  void TrimFrontLocked();
  void Wake();
  void DrainWake();

  const DWORD threadId_;
  const std::shared_ptr<WakeFd> wake_;
  std::atomic<int> epfd_{-1};
  std::mutex epollLock_;  // serialises making the epoll
  // Set under lock_ by PrepareSleep; taken back under lock_ by the post that
  // wakes the owner, or by the owner itself (no lock) once it is awake.
  std::atomic<bool> sleeping_{false};

  std::mutex lock_;
  bool dead_ = false;
  std::deque<Entry> entries_;
  uint64_t headSeq_ = 0;  // sequence number of entries_.front()
  size_t quitPosts_ = 0;  // WM_QUIT entries waiting (they pass every window filter)
  std::vector<std::shared_ptr<Window>> windows_;

  uint64_t seenPushes_ = 0;  // entries ever pushed, at the last look that found nothing
};

// The calling thread's queue, made on first use; null (with the last error)
// when it cannot be made now. A failure is not remembered.
ThreadQueue* CurrentQueue();
// The same, as the reference a window keeps to its owner.
const std::shared_ptr<ThreadQueue>& CurrentQueueRef();
// Hands the calling thread's queue to EndThreadMessaging.
std::shared_ptr<ThreadQueue> DetachCurrentQueue();

// Destroys the calling thread's windows and timers and retires its queue.
// Runs when a thread ends (the layer's own threads call it before their
// handle is signalled; other threads at thread exit).
void EndThreadMessaging();

// A live window, or null.
std::shared_ptr<Window> FindWindow(HWND window);
// Appends a message for a window to its owner's queue, without a table
// look-up; false when the window is gone.
bool PostToWindow(std::shared_ptr<Window> window, UINT message, WPARAM wParam, LPARAM lParam);

// Implemented by the socket layer: readiness `events` (EPOLL* bits) for the
// socket registered with `key`, called on the thread that owns the epoll.
void NetOnReady(uint64_t key, uint32_t events);

}  // namespace ryn::plat
