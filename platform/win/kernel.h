// Internal: the kernel handle table and the wait machinery shared by every
// waitable kind of object (threads, events, and what other parts of the layer
// add: processes, pipes, files). Not a public header.
//
// To add a kind: derive from KernelObject, override IsSignaledLocked (and
// AcquireLocked when a wait consumes the signal, WaitFd when readiness of a
// descriptor such as a pidfd means "maybe signalled now"), make the handle
// with InsertHandle, and call SignalLocked under WaitLock() whenever the
// object becomes signalled. CloseHandle drops the table's reference.
#pragma once

#include "rynplat/win.h"

#include <memory>
#include <string>
#include <mutex>
#include <vector>

namespace ryn::plat {

struct Waiter;

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called with WaitLock() held.
  virtual bool IsSignaledLocked() { return false; }
  // Called with WaitLock() held after a wait chose this object.
  virtual void AcquireLocked() {}
  // A descriptor that turns readable when the object may have become
  // signalled without anyone calling SignalLocked (for example a pidfd).
  // IsSignaledLocked is asked again when it does. -1 when there is none.
  virtual int WaitFd() { return -1; }

  // Wakes every thread waiting on this object. Call with WaitLock() held.
  void SignalLocked();

 private:
  friend struct WaitRegistration;
  std::vector<Waiter*> waiters_;
};

// The one lock under which signal states change and waits decide.
std::mutex& WaitLock();

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
// Removes the table entry; false when there was none.
bool RemoveHandle(HANDLE h);

// The calling thread's wake descriptor (an eventfd, created on first use).
// It stays open while anyone holds the returned object, so a late write
// after the thread ended never reaches a reused descriptor number. Null,
// with the last error set, when no descriptor can be made now; the next call
// tries again.
struct WakeFd {
  int fd = -1;
  ~WakeFd();
};
std::shared_ptr<WakeFd> ThreadWake();

// Milliseconds of the monotonic clock.
uint64_t NowMs();

// The wait used by WaitForMultipleObjects and MsgWaitForMultipleObjects.
// `blockFd` is an extra descriptor to wait on (the thread's epoll for message
// waits, or -1); `ready` is asked before every block (and answers true to end
// the wait with WAIT_OBJECT_0 + count), `beforeBlock` may veto the block
// (answers false to re-check at once) and returns the longest time to block
// in milliseconds (or -1 for no limit) through its argument.
struct WaitHooks {
  int blockFd = -1;
  bool (*ready)(void* ctx) = nullptr;
  bool (*beforeBlock)(void* ctx, int* maxMs) = nullptr;
  void (*afterBlock)(void* ctx) = nullptr;
  void* ctx = nullptr;
};
DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, const WaitHooks* hooks);

// A file name as the file system takes it: "\" is a separator too.
std::string NativePath(const char* name);
// Checks a descriptor just opened by name (with O_NONBLOCK, so a FIFO never
// blocks the open): a folder, a FIFO or a socket is refused, and anything but
// a regular file when only reading, as Windows opens none of them as a file.
// 0, or the errno of the refusal (the caller closes the descriptor then).
// Other kinds than regular files get their blocking mode back.
int CheckOpenedFile(int fd, bool reading);
// Writes to a pipe handle (process.cpp); false for any other handle.
bool WritePipe(HANDLE h, const void* data, DWORD count, DWORD* written, BOOL* result);

}  // namespace ryn::plat
