// Window timers: a map of running timers and a heap of due times, both
// touched only by the thread that owns the windows (no lock). A due timer
// queues one WM_TIMER entry like any post, so ticks keep their place among
// other messages; a generation number tells a tick of a killed or restarted
// timer, which the queue then drops.
#include "messaging.h"

namespace ryn::plat {
void TimerSet::Set(const std::shared_ptr<Window>& window, UINT_PTR id, UINT elapse) {
  if (elapse == 0) elapse = 1;
  Key key{window->id, id};
  Timer& t = timers_[key];
  t.window = window;
  t.period = elapse;
  t.due = NowMs() + elapse;
  t.gen = nextGen_++;
  t.pending = false;
  heap_.push({t.due, key, t.gen});
}

bool TimerSet::Kill(uint64_t window, UINT_PTR id) { return timers_.erase({window, id}) != 0; }

bool TimerSet::FireNow(uint64_t window, UINT_PTR id) {
  auto it = timers_.find({window, id});
  if (it == timers_.end()) return false;
  it->second.due = NowMs();
  heap_.push({it->second.due, it->first, it->second.gen});
  return true;
}

const TimerSet::Timer* TimerSet::Live(const Due& d) const {
  auto it = timers_.find(d.key);
  if (it == timers_.end() || it->second.gen != d.gen || it->second.due != d.due) return nullptr;
  return &it->second;
}

void TimerSet::RunDue(ThreadQueue& queue) {
  if (heap_.empty()) return;
  const uint64_t now = NowMs();
  while (!heap_.empty() && heap_.top().due <= now) {
    const Due d = heap_.top();
    heap_.pop();
    if (!Live(d)) continue;  // killed, restarted or moved since
    Timer& t = timers_.find(d.key)->second;
    if (!t.window->alive.load(std::memory_order_relaxed)) {
      timers_.erase(d.key);
      continue;
    }
    if (!t.pending) {
      Entry e;
      e.msg = MSG{HandleOf(d.key.window), WM_TIMER, d.key.id, 0, static_cast<DWORD>(now), {0, 0}};
      e.window = t.window;
      e.timerGen = t.gen;
      t.pending = queue.Push(std::move(e));
    }
    t.due = now + t.period;  // no catch-up
    heap_.push({t.due, d.key, t.gen});
  }
}

int TimerSet::NextDueMs() {
  while (!heap_.empty()) {
    if (!Live(heap_.top())) {
      heap_.pop();
      continue;
    }
    const uint64_t due = heap_.top().due, now = NowMs();
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1u << 30));
  }
  return -1;
}

bool TimerSet::IsCurrent(uint64_t window, UINT_PTR id, uint64_t gen) const {
  auto it = timers_.find({window, id});
  return it != timers_.end() && it->second.gen == gen;
}

void TimerSet::TickTaken(uint64_t window, UINT_PTR id) {
  auto it = timers_.find({window, id});
  if (it != timers_.end()) it->second.pending = false;
}

void TimerSet::Clear() {
  timers_.clear();
  heap_ = {};
}

}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC) {
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w || w->ownerThread != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  w->owner->timers.Set(w, id, elapse);
  return id;
}

RYNPLAT_API BOOL WINAPI KillTimer(HWND window, UINT_PTR id) {
  ThreadQueue* q = CurrentQueue();
  if (!q || !q->timers.Kill(IdOf(window), id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

namespace ryn {

RYNPLAT_API BOOL FireTimerNow(HWND window, UINT_PTR id) {
  ThreadQueue* q = CurrentQueue();
  return q && q->timers.FireNow(IdOf(window), id) ? TRUE : FALSE;
}

}  // namespace ryn
