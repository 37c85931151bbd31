// A thread's message queue: its entries and the filters that take them out,
// the sleep/wake protocol with posting threads, and the harvest of socket
// readiness from the queue's epoll. Locking as messaging.h states it: lock_
// is the innermost lock; the sleep protocol runs on atomics.
//
// Entries keep their sequence numbers implicitly (headSeq_ + position), and
// each window lists the sequence numbers of its own entries, so a peek
// filtered by window goes straight to that window's first entry. An entry
// taken from the middle is only marked; it leaves when it reaches the front.
#include "messaging.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace ryn::plat {

size_t SeqList::find(uint64_t seq) const {
  auto it = std::lower_bound(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), seq);
  return it != items_.end() && *it == seq ? static_cast<size_t>(it - items_.begin()) - head_ : size();
}

void SeqList::erase(size_t i) {
  if (i != 0) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
    return;
  }
  if (++head_ == items_.size()) {
    clear();
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

namespace {

bool InRange(UINT message, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (message >= lo && message <= hi); }

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == ThreadOnlyFilter()) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && m.hwnd != filter && m.message != WM_QUIT) {
    return false;
  }
  return InRange(m.message, lo, hi);
}

struct ThreadState {
  std::shared_ptr<ThreadQueue> queue;
  ~ThreadState() { EndThreadMessaging(); }
};
thread_local ThreadState t_state;
// The same queue as t_state's; trivially destructible, so reading it needs
// no initialisation check (the hot path of every message).
thread_local ThreadQueue* t_queue = nullptr;

}  // namespace

ThreadQueue* CurrentQueue() {
  if (ThreadQueue* q = t_queue) return q;
  t_state.queue = ThreadQueue::Create();
  t_queue = t_state.queue.get();
  return t_queue;
}

const std::shared_ptr<ThreadQueue>& CurrentQueueRef() {
  CurrentQueue();
  return t_state.queue;
}

std::shared_ptr<ThreadQueue> DetachCurrentQueue() {
  t_queue = nullptr;
  return std::move(t_state.queue);
}

std::shared_ptr<ThreadQueue> ThreadQueue::Create() {
  std::shared_ptr<WakeFd> wake = ThreadWake();
  if (!wake) return nullptr;
  return std::make_shared<ThreadQueue>(GetCurrentThreadId(), std::move(wake));
}

ThreadQueue::~ThreadQueue() {
  int ep = epfd_.load(std::memory_order_relaxed);
  if (ep >= 0) ::close(ep);
}

bool ThreadQueue::Push(Entry&& entry) {
  const bool quit = entry.msg.message == WM_QUIT;
  bool wake;
  {
    std::lock_guard g(lock_);
    if (dead_) return false;
    if (entry.window && !entry.window->alive.load(std::memory_order_relaxed)) return false;
    const uint64_t seq = headSeq_ + entries_.size();
    if (entry.window) entry.window->queued.push_back(seq);
    entries_.push_back(std::move(entry));
    quitPosts_ += quit;
    // Either the owner looks again before it blocks (PrepareSleep sees the
    // new entry under this lock), or it sleeps and this wakes it. Posts made
    // while it is awake, its own included, cost no system call.
    wake = sleeping_.load(std::memory_order_relaxed);
    if (wake) sleeping_.store(false, std::memory_order_relaxed);
  }
  if (wake) Wake();
  return true;
}

void ThreadQueue::AddWindow(const std::shared_ptr<Window>& window) {
  std::lock_guard g(lock_);
  if (dead_) return;
  window->listIndex = windows_.size();
  windows_.push_back(window);
}

void ThreadQueue::RemoveWindow(Window& window) {
  std::lock_guard g(lock_);
  window.queued.clear();  // its entries stay behind as dead ones and are dropped when met
  const size_t i = window.listIndex;
  if (i >= windows_.size() || windows_[i].get() != &window) return;  // thread already ended
  windows_[i] = std::move(windows_.back());
  windows_[i]->listIndex = i;
  windows_.pop_back();
  window.listIndex = SIZE_MAX;
}

int ThreadQueue::EpollFd() {
  int ep = epfd_.load(std::memory_order_acquire);
  if (ep >= 0) return ep;
  {
    std::lock_guard g(epollLock_);
    ep = epfd_.load(std::memory_order_relaxed);
    if (ep >= 0) return ep;
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // key 0: the wake descriptor
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake_->fd, &ev) != 0) {
      ::close(ep);
      return -1;
    }
    epfd_.store(ep, std::memory_order_release);
  }
  Wake();  // an owner asleep on the bare wake descriptor moves to the epoll
  return ep;
}

int ThreadQueue::BlockFd() const {
  int ep = epfd_.load(std::memory_order_acquire);
  return ep >= 0 ? ep : wake_->fd;
}

void ThreadQueue::Close(std::vector<std::shared_ptr<Window>>* windows, std::deque<Entry>* entries) {
  std::lock_guard g(lock_);
  dead_ = true;
  windows->swap(windows_);
  entries->swap(entries_);
  for (auto& w : *windows) w->listIndex = SIZE_MAX;
  headSeq_ += entries->size();
  quitPosts_ = 0;
}

void ThreadQueue::Wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wake_->fd, &one, sizeof one);
  (void)r;
}

void ThreadQueue::DrainWake() {
  uint64_t v;  // an eventfd read takes the whole count at once
  ssize_t r = ::read(wake_->fd, &v, sizeof v);
  (void)r;
}

bool ThreadQueue::StaleLocked(const Entry& e) const {
  if (!e.window) return false;
  if (!e.window->alive.load(std::memory_order_relaxed)) return true;
  return e.timerGen != 0 && !timers.IsCurrent(e.window->id, e.msg.wParam, e.timerGen);
}

void ThreadQueue::TakeLocked(size_t index, size_t pos, std::shared_ptr<Window>* keep) {
  Entry& e = entries_[index];
  if (e.window && pos < e.window->queued.size()) e.window->queued.erase(pos);
  quitPosts_ -= e.msg.message == WM_QUIT;
  e.taken = true;
  if (keep)
    *keep = std::move(e.window);
  else
    e.window.reset();
}

void ThreadQueue::TrimFrontLocked() {
  while (!entries_.empty()) {
    Entry& e = entries_.front();
    if (!e.taken) {
      if (!StaleLocked(e)) return;
      TakeLocked(0, 0);  // the oldest entry is its window's first (a retired window's list is empty)
    }
    entries_.pop_front();
    ++headSeq_;
  }
}

bool ThreadQueue::Fetch(MSG* out, HWND filter, Window* window, UINT lo, UINT hi, bool remove,
                        std::shared_ptr<Window>* taken) {
  std::lock_guard g(lock_);
  TrimFrontLocked();
  auto take = [&](size_t index, size_t pos) {
    Entry& e = entries_[index];
    *out = e.msg;
    if (!remove) return true;
    if (e.timerGen != 0) timers.TickTaken(e.window->id, e.msg.wParam);
    TakeLocked(index, pos, taken);
    TrimFrontLocked();
    return true;
  };
  const bool windowFilter = filter != nullptr && filter != ThreadOnlyFilter();
  if (filter == nullptr && lo == 0 && hi == 0) {
    // No filter: the front entry, live after TrimFrontLocked.
    if (!entries_.empty()) return take(0, 0);
  } else if (windowFilter && quitPosts_ == 0) {
    // Only the filter window's entries can pass: walk its own list. A window
    // of another thread, or one that is gone, has none here.
    if (window && window->owner.get() == this) {
      SeqList& list = window->queued;
      for (size_t pos = 0; pos < list.size();) {
        const size_t index = static_cast<size_t>(list[pos] - headSeq_);
        if (StaleLocked(entries_[index])) {
          TakeLocked(index, pos);  // leaves the list: pos now names the next one
          continue;
        }
        if (InRange(entries_[index].msg.message, lo, hi)) return take(index, pos);
        ++pos;
      }
      TrimFrontLocked();
    }
  } else {
    for (size_t index = 0; index < entries_.size(); ++index) {
      const Entry& e = entries_[index];
      if (e.taken) continue;
      const bool stale = StaleLocked(e);
      if (!stale && !Matches(e.msg, filter, lo, hi)) continue;
      // After TrimFrontLocked the front entry is live, hence its window's first.
      const size_t pos = !e.window || index == 0 ? 0 : e.window->queued.find(headSeq_ + index);
      if (!stale) return take(index, pos);
      TakeLocked(index, pos);
    }
    TrimFrontLocked();
  }
  if (quitPending && Matches(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}}, filter, lo, hi)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) quitPending = false;
    return true;
  }
  seenPushes_ = headSeq_ + entries_.size();
  return false;
}

bool ThreadQueue::HasInput() {
  std::lock_guard g(lock_);
  TrimFrontLocked();
  if (!entries_.empty() || quitPending) return true;
  seenPushes_ = headSeq_;
  return false;
}

bool ThreadQueue::PrepareSleep() {
  std::lock_guard g(lock_);
  if (headSeq_ + entries_.size() != seenPushes_) return false;
  sleeping_.store(true, std::memory_order_relaxed);
  return true;
}

void ThreadQueue::Harvest(int timeoutMs) {
  const int ep = epfd_.load(std::memory_order_acquire);
  if (ep < 0) {
    pollfd p{wake_->fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeoutMs);
    EndSleep();
    if (n > 0) DrainWake();
    return;
  }
  epoll_event events[64];
  int n = ::epoll_wait(ep, events, 64, timeoutMs);
  // Awake from here on: the notifications posted below need no wake-up.
  EndSleep();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0)
      DrainWake();
    else
      NetOnReady(events[i].data.u64, events[i].events);
  }
}

}  // namespace ryn::plat
