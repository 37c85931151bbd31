// Threads, thread ids, the last error, sleeping, clocks and critical sections.
#include "kernel.h"
#include "messaging.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace ryn::plat {
namespace {

// Runs Windows-style threads on detached pthreads and keeps the thread id and last error in
// thread-local storage. CreateThread hands a heap block to Trampoline, which runs the caller's
// routine, ends the thread's messaging and then publishes the exit code in the ThreadObject behind
// the handle, under WaitLock. Critical sections are recursive pthread mutexes built inside the
// caller's own structure. Ids start at 1, because 0 in t_threadId means that none has been given
// yet.
std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_lastError = 0;

// `done` turns true once and is never reset, so a wait that starts after the thread has ended
// succeeds too.
class ThreadObject final : public KernelObject {
 public:
  bool IsSignaledLocked() override { return done; }
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
};

// Belongs to the new thread once pthread_create succeeds. Its reference keeps the object alive
// even if the handle is closed first.
struct StartBlock {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  DWORD id;
  std::shared_ptr<ThreadObject> object;
};

void* Trampoline(void* arg) {
  StartBlock* block = static_cast<StartBlock*>(arg);
  t_threadId = block->id;
  DWORD code = block->start(block->parameter);
  // The thread's windows and timers go before anyone sees it as ended.
  EndThreadMessaging();
  {
    // Code and signal change in one lock hold, so a woken waiter cannot read a left-over
    // STILL_ACTIVE.
    std::lock_guard g(WaitLock());
    block->object->exitCode = code;
    block->object->done = true;
    block->object->SignalLocked();
  }
  delete block;
  return nullptr;
}

}  // namespace
}  // namespace ryn::plat

using namespace ryn::plat;

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));

static pthread_mutex_t* MutexOf(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }

extern "C" {

RYNPLAT_API DWORD WINAPI GetLastError() { return t_lastError; }
RYNPLAT_API void WINAPI SetLastError(DWORD error) { t_lastError = error; }

RYNPLAT_API DWORD WINAPI GetCurrentThreadId() {
  // Threads not started by CreateThread, such as the main one, get their id here on first request.
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
  return t_threadId;
}

RYNPLAT_API HANDLE WINAPI GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

RYNPLAT_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE start,
                                       LPVOID parameter, DWORD, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  auto* block = new (std::nothrow) StartBlock{start, parameter, g_nextThreadId.fetch_add(1), object};
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Smaller sizes, 0 included, keep the pthread default.
  if (stackSize >= 65536) pthread_attr_setstacksize(&attr, stackSize);
  const DWORD id = block->id;  // the thread may free the block at once
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it is still ours to free.
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) *threadId = id;
  return InsertHandle(std::move(object));
}

RYNPLAT_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = LookupHandleAs<ThreadObject>(thread);
  if (!t || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard g(WaitLock());
  *exitCode = t->exitCode;
  return TRUE;
}

RYNPLAT_API void WINAPI Sleep(DWORD milliseconds) {
  // 2500 ms becomes 2 s and 500000000 ns; tv_nsec must stay below one second.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal does not cut the sleep short.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

RYNPLAT_API DWORD WINAPI GetTickCount() { return static_cast<DWORD>(NowMs()); }

RYNPLAT_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owner may enter again, and must leave as often as it entered.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(MutexOf(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}

RYNPLAT_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(MutexOf(cs)); }
RYNPLAT_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(MutexOf(cs)); }
RYNPLAT_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(MutexOf(cs)); }

}  // extern "C"
