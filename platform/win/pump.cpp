// The message loop calls: GetMessageA, PeekMessageA, TranslateMessage,
// DispatchMessageA, and the hosts' convenience PumpMessages. All of them run
// on the thread that owns the queue.
#include "messaging.h"

namespace ryn::plat {
namespace {

// A non-blocking look with every source harvested.
bool PeekCore(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  std::shared_ptr<Window> window;
  if (filter != nullptr && filter != ThreadOnlyFilter()) window = FindWindow(filter);
  // Every so often the sockets are looked at even while the queue is full,
  // so that a flood of posts cannot starve them.
  if ((++q.looks & 31) == 0) q.Harvest(0);
  q.timers.RunDue(q);
  if (q.Fetch(out, filter, window.get(), lo, hi, remove, &q.lastTaken)) return true;
  q.Harvest(0);
  q.timers.RunDue(q);
  return q.Fetch(out, filter, window.get(), lo, hi, remove, &q.lastTaken);
}

}  // namespace
}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API BOOL WINAPI GetMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  ThreadQueue* q = CurrentQueue();
  if (!q) return -1;
  for (;;) {
    if (PeekCore(*q, msg, window, minFilter, maxFilter, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
    if (!q->PrepareSleep()) continue;
    q->Harvest(q->timers.NextDueMs());
  }
}

RYNPLAT_API BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ThreadQueue* q = CurrentQueue();
  if (!q) return FALSE;
  return PeekCore(*q, msg, window, minFilter, maxFilter, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

RYNPLAT_API BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

RYNPLAT_API LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || msg->hwnd == nullptr) return 0;
  ThreadQueue* q = CurrentQueue();
  if (!q) return 0;
  Window* w = q->lastTaken.get();
  std::shared_ptr<Window> found;  // holds a window that was not the last one taken
  if (!w || w->id != IdOf(msg->hwnd) || !w->alive.load(std::memory_order_relaxed)) {
    found = FindWindow(msg->hwnd);
    w = found.get();
  }
  if (!w || w->owner.get() != q) return 0;  // only the owner thread runs its procedure
  WNDPROC proc = w->proc.load(std::memory_order_relaxed);
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

}  // extern "C"

namespace ryn {

RYNPLAT_API PumpResult PumpMessages(DWORD milliseconds, const std::function<bool()>& until) {
  const bool forever = milliseconds == INFINITE;
  const uint64_t deadline = forever ? 0 : NowMs() + milliseconds;
  auto expired = [&] { return !forever && NowMs() >= deadline; };
  MSG msg;
  for (;;) {
    if (until && until()) return PumpResult::Predicate;
    DWORD wait = INFINITE;
    if (!forever) {
      uint64_t now = NowMs();
      if (now >= deadline) return PumpResult::Timeout;
      wait = static_cast<DWORD>(deadline - now);
    }
    if (until) wait = std::min<DWORD>(wait, 50);  // the predicate may change without a message
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT) == WAIT_FAILED) return PumpResult::Failed;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return PumpResult::Quit;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      if (until && until()) return PumpResult::Predicate;
      if (expired()) return PumpResult::Timeout;  // a steady stream must not hold the caller past its time
    }
  }
}

}  // namespace ryn
