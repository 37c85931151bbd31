// Internal: the process-wide socket table and the entry points of the
// notification engine, shared by the files of the socket layer.
//
//   table.cpp     handles, slots, the use count that keeps a descriptor open
//   calls.cpp     the Winsock calls over the Linux ones
//   notify.cpp    WSAAsyncSelect and the notifications it posts
//   resolver.cpp  addresses and names, and the "ws2_32.dll" entries
//   errors.cpp    start-up, the last error and the errno translation
//
// A SOCKET is (generation << 32) | (slot index + 1). Closing bumps the
// generation at once, so a stale handle answers WSAENOTSOCK even before the
// descriptor is really closed; calls in flight hold a use count on the slot
// and the last of them closes the descriptor, so its number cannot be reused
// while any call of ours may still touch it.
//
// Locking rule: a slot's lock guards every field of the slot. It is held only
// for bookkeeping, never across a call that blocks; a notification may be
// posted under it (slot lock first, then the window's queue lock, never the
// other way). The table lock guards the free list and the growth of the
// table, and is never held together with a slot's lock except in
// FreeIndexLocked, which takes it inside.
#pragma once

#include "rynplat/winsock.h"

#include "../win/messaging.h"

#include <memory>
#include <mutex>

namespace ryn::plat {

struct Slot {
  std::mutex lock;
  uint32_t gen = 1;
  bool open = false;
  int fd = -1;
  int users = 0;
  bool closing = false;  // closed while calls were in flight

  int family = 0;
  bool listening = false;
  bool connected = false;
  bool connecting = false;
  bool sendShut = false;
  bool nonBlocking = false;

  // Selection: notifications go straight to the window's queue.
  std::shared_ptr<Window> target;
  UINT message = 0;
  long events = 0;
  std::shared_ptr<ThreadQueue> queue;  // whose epoll holds the descriptor

  // Readiness seen on the edges, and the re-enable flags.
  bool readReady = false;
  bool peerClosed = false;
  bool readEnabled = true;
  bool writeArmed = false;
  bool acceptEnabled = true;
  bool closeDone = false;
  uint64_t readEpoch = 0;
  uint64_t writeEpoch = 0;
  // WSAECONNRESET or WSAECONNABORTED once the connection was reset or
  // aborted: every later recv and send fails with it.
  int hardError = 0;

  void ResetState();
};

// A new handle for the descriptor, or INVALID_SOCKET when the table is full.
SOCKET Allocate(int fd, int family);
// The slot of a current handle with its lock held, or null.
Slot* LockedSlot(SOCKET s, std::unique_lock<std::mutex>& guard);
// Marks the handle closed; the descriptor closes now or when the last call
// in flight leaves. Called with the slot's lock held.
void CloseSlotLocked(Slot* slot, SOCKET s);

// A use of a socket outside its lock: the descriptor stays open meanwhile.
class Use {
 public:
  explicit Use(SOCKET s);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  Slot* slot() const { return slot_; }
  // The slot's lock, held only while the handle is still current.
  bool LockCurrent(std::unique_lock<std::mutex>& g);

  // As the slot was when the use began.
  int fd = -1;
  uint64_t readEpoch = 0;
  uint64_t writeEpoch = 0;
  int hardError = 0;

 private:
  SOCKET handle_;
  Slot* slot_ = nullptr;
};

int Fail(int wsaError);
int FailErrno(int err);

// The notification engine (notify.cpp), called by the socket calls with the
// slot's lock held and the handle current. Each does nothing for a socket
// that is not selected.
void NotifyListening(Slot* slot, SOCKET s);
void NotifyAccepted(Slot* slot, SOCKET s);
void NotifyConnected(Slot* slot, SOCKET s);
// After a recv that answered n (or failed with err) on a use begun at `use`.
void NotifyReceived(Slot* slot, SOCKET s, const Use& use, ssize_t n, int err, int length, int flags);
// After a send that failed with EAGAIN on a use begun at `use`.
void NotifySendBlocked(Slot* slot, SOCKET s, const Use& use);
// A recv or send took a reset or abort from the socket (err is its errno).
void NotifyHardError(Slot* slot, SOCKET s, int err);
// Drops the selection and takes the descriptor out of its epoll.
void Deselect(Slot* slot);

// Errors that a failed recv or send takes from the socket: the readiness
// edge that follows no longer carries them, so the call itself reports the
// close.
inline bool ConsumedHardError(int err) { return err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT; }

}  // namespace ryn::plat
