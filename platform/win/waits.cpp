// MsgWaitForMultipleObjects: a wait for the calling thread's input, and for
// handles when there are any.
//
// With no handles (how every connection thread pumps) the wait needs neither
// the process-wide wait lock nor a look before blocking: it blocks in the
// queue's own harvest, which returns with the readiness it found already
// turned into notifications. With handles it runs the kernel wait with the
// queue as an extra source.
#include "messaging.h"

namespace ryn::plat {
namespace {

DWORD WaitForInput(ThreadQueue& q, DWORD milliseconds) {
  const bool forever = milliseconds == INFINITE;
  const uint64_t deadline = forever ? 0 : NowMs() + milliseconds;
  bool expired = false;  // as of the last harvest
  for (;;) {
    q.timers.RunDue(q);
    if (q.HasInput()) return WAIT_OBJECT_0;
    if (expired) return WAIT_TIMEOUT;
    int timeout = -1;
    if (!forever) {
      const uint64_t now = NowMs();
      timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    const int due = q.timers.NextDueMs();
    if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    if (!q.PrepareSleep()) continue;
    q.Harvest(timeout);
    expired = !forever && NowMs() >= deadline;
  }
}

}  // namespace
}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                   DWORD milliseconds, DWORD) {
  ThreadQueue* q = CurrentQueue();
  if (!q) return WAIT_FAILED;
  if (count == 0) return WaitForInput(*q, milliseconds);
  WaitHooks hooks;
  // Blocks on the epoll, made now if need be, so that a socket selected to
  // this thread while it waits is heard; on the bare wake descriptor only
  // when no epoll can be made.
  hooks.blockFd = q->EpollFd();
  if (hooks.blockFd < 0) hooks.blockFd = q->BlockFd();
  hooks.ctx = q;
  hooks.ready = [](void* ctx) {
    auto& tq = *static_cast<ThreadQueue*>(ctx);
    tq.Harvest(0);
    tq.timers.RunDue(tq);
    return tq.HasInput();
  };
  hooks.beforeBlock = [](void* ctx, int* maxMs) {
    auto& tq = *static_cast<ThreadQueue*>(ctx);
    if (!tq.PrepareSleep()) return false;
    *maxMs = tq.timers.NextDueMs();
    return true;
  };
  hooks.afterBlock = [](void* ctx) { static_cast<ThreadQueue*>(ctx)->EndSleep(); };
  return WaitCore(count, handles, waitAll != FALSE, milliseconds, &hooks);
}

}  // extern "C"
