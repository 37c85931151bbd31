// The kernel handle table, events and the waits on handles.
#include "kernel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace ryn::plat {

// One per WaitCore call, on its stack. It must be off every object's list before that call
// returns.
struct Waiter {
  int fd = -1;
  bool fired = false;
};

struct WaitRegistration {
  // Add and Remove must run under WaitLock, which also guards the walk in SignalLocked.
  static void Add(KernelObject* o, Waiter* w) { o->waiters_.push_back(w); }
  static void Remove(KernelObject* o, Waiter* w) {
    auto& v = o->waiters_;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == w) {
        // Fills the gap with the last entry, as order does not matter. Only one entry goes per
        // call, so an object passed twice to a wait is added twice and removed twice.
        v[i] = v.back();
        v.pop_back();
        return;
      }
    }
  }
};

// Call with WaitLock held, after changing the state. It wakes every registered waiter; each then
// checks again under the lock, so an auto-reset event still goes to only one of them.
void KernelObject::SignalLocked() {
  for (Waiter* w : waiters_) {
    // One write per registration is enough to wake the thread; WaitCore clears the flag before it
    // registers again.
    if (!w->fired) {
      w->fired = true;
      uint64_t one = 1;
      ssize_t r = ::write(w->fd, &one, sizeof one);
      (void)r;
    }
  }
}

std::mutex& WaitLock() {
  // Never destroyed: threads may still wait while the process exits.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> map;
  // Handles run 0x1000, 0x1004 and so on and are not reused, so a closed handle is not mistaken
  // for a newer object.
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  // Never destroyed, so handle calls made while the process exits still find the table.
  static HandleTable* t = new HandleTable;
  return *t;
}

class EventObject final : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  bool IsSignaledLocked() override { return signaled_; }
  void AcquireLocked() override {
    // An auto-reset event is used up by the wait it ends; a manual one stays signaled until Reset.
    if (!manual_) signaled_ = false;
  }
  void Set() {
    std::lock_guard g(WaitLock());
    // State first, then the wake, both under one lock: a waiter either sees the new state or is
    // already registered and gets woken.
    signaled_ = true;
    SignalLocked();
  }
  void Reset() {
    std::lock_guard g(WaitLock());
    // Wakes no one. A thread woken by Set that has not yet checked again finds the event reset and
    // goes on waiting.
    signaled_ = false;
  }

 private:
  bool manual_;
  bool signaled_;
};

thread_local std::shared_ptr<WakeFd> t_wake;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = Table();
  std::lock_guard g(t.lock);
  uintptr_t h = t.next;
  t.next += 4;
  t.map.emplace(h, std::move(object));
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  auto& t = Table();
  std::lock_guard g(t.lock);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return nullptr;
  return it->second;
}

bool RemoveHandle(HANDLE h) {
  // Declared before the guard so that it is destroyed after it. The other way round, the object's
  // destructor would run with the table locked.
  std::shared_ptr<KernelObject> gone;  // released outside the lock
  auto& t = Table();
  std::lock_guard g(t.lock);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return false;
  gone = std::move(it->second);
  t.map.erase(it);
  return true;
}

WakeFd::~WakeFd() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<WakeFd> ThreadWake() {
  if (!t_wake) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;  // not remembered: a later call tries again
    }
    t_wake = std::make_shared<WakeFd>();
    t_wake->fd = fd;
  }
  return t_wake;
}

// Uses the monotonic clock, so setting the system time does not stretch or cut a wait. 2 s and
// 345678901 ns give 2345.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, const WaitHooks* hooks) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // These references keep the objects alive through the wait, even if another thread closes their
  // handles.
  std::vector<std::shared_ptr<KernelObject>> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const bool forever = milliseconds == INFINITE;
  // A fixed end point, so that early wakes and extra turns of the loop do not lengthen the wait.
  const uint64_t deadline = forever ? 0 : NowMs() + milliseconds;
  std::shared_ptr<WakeFd> wake;  // taken when the wait first has to block
  Waiter me;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard g(WaitLock());
      // With no handles, waitAll would count as met at once, so such a wait is left to the hooks
      // and the timeout.
      if (count > 0) {
        if (waitAll) {
          bool all = true;
          // Nothing is acquired until all are signaled, and check and acquire share one hold of
          // the lock. A wait for all therefore never takes some events and then blocks on the
          // rest.
          for (auto& o : objects) all = all && o->IsSignaledLocked();
          if (all) {
            for (auto& o : objects) o->AcquireLocked();
            return WAIT_OBJECT_0;
          }
        } else {
          // The lowest signaled index wins, and only that object is acquired.
          for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->IsSignaledLocked()) {
              objects[i]->AcquireLocked();
              return WAIT_OBJECT_0 + i;
            }
          }
        }
      }
      // A zero timeout never reaches the poll, so it needs no descriptor.
      if (!wake && milliseconds != 0) {
        // Signals reach this thread through its wake descriptor; without one
        // the wait could only ever time out, so it fails instead.
        wake = ThreadWake();
        if (!wake) return WAIT_FAILED;
        me.fd = wake->fd;
      }
      // Registering under the same lock as the check leaves no gap in which a signal could be
      // missed.
      me.fired = false;
      for (auto& o : objects) WaitRegistration::Add(o.get(), &me);
    }
    auto unregister = [&] {
      std::lock_guard g(WaitLock());
      for (auto& o : objects) WaitRegistration::Remove(o.get(), &me);
    };
    // Asked only when no handle has satisfied the wait; the answer is one past the last handle
    // index.
    if (hooks && hooks->ready && hooks->ready(hooks->ctx)) {
      unregister();
      return WAIT_OBJECT_0 + count;
    }
    int timeout = -1;
    if (!forever) {
      uint64_t now = NowMs();
      if (now >= deadline) {
        unregister();
        return WAIT_TIMEOUT;
      }
      timeout = static_cast<int>(deadline - now);
    }
    if (hooks && hooks->beforeBlock) {
      int maxMs = -1;
      // False means do not block now: the wait starts over with a fresh check, and afterBlock is
      // not called for this turn.
      if (!hooks->beforeBlock(hooks->ctx, &maxMs)) {
        unregister();
        continue;
      }
      // The hook can only shorten the sleep: 500 ms left and maxMs 50 polls for 50 ms. The
      // deadline stays, so the loop then checks and sleeps again.
      if (maxMs >= 0 && (timeout < 0 || maxMs < timeout)) timeout = maxMs;
    }
    fds.clear();
    fds.push_back({hooks && hooks->blockFd >= 0 ? hooks->blockFd : me.fd, POLLIN, 0});
    for (auto& o : objects) {
      int fd = o->WaitFd();
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    // The result is not needed: after a wake, a timeout or an interruption alike, the next turn
    // checks the objects and the deadline.
    int r = ::poll(fds.data(), fds.size(), timeout);
    (void)r;
    if (!(hooks && hooks->blockFd >= 0)) {
      uint64_t v;  // an eventfd read takes the whole count at once
      // Empties the wake descriptor so that the next poll can block; being non-blocking, it
      // returns at once when nothing was written. A signal arriving after this read costs at most
      // one extra turn.
      ssize_t n = ::read(me.fd, &v, sizeof v);
      (void)n;
    }
    unregister();
    if (hooks && hooks->afterBlock) hooks->afterBlock(hooks->ctx);
  }
}

}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API BOOL WINAPI CloseHandle(HANDLE h) {
  // Drops only the table's reference; a wait or write in progress keeps the object until it ends.
  if (!RemoveHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

RYNPLAT_API DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  return WaitCore(1, &h, false, milliseconds, nullptr);
}

RYNPLAT_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                DWORD milliseconds) {
  // WaitCore itself accepts zero handles, so the check has to be made here.
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitCore(count, handles, waitAll != FALSE, milliseconds, nullptr);
}

RYNPLAT_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  // The name is ignored, so two calls with the same name make two separate events.
  return InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

RYNPLAT_API BOOL WINAPI SetEvent(HANDLE event) {
  auto e = LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

RYNPLAT_API BOOL WINAPI ResetEvent(HANDLE event) {
  auto e = LookupHandleAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

}  // extern "C"
