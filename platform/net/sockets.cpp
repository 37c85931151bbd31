// Sockets: the process-wide handle table, the Winsock calls over the Linux
// ones, and WSAAsyncSelect driven by the owner thread's epoll.
//
// A SOCKET is (generation << 32) | (slot index + 1). Closing bumps the
// generation at once, so a stale handle answers WSAENOTSOCK even before the
// descriptor is really closed; calls in flight hold a use count on the slot
// and the last of them closes the descriptor, so its number cannot be reused
// while any call of ours may still touch it.
//
// Notifications: a selected socket sits in the epoll of the thread that owns
// the window, edge-triggered. The edges only record readiness; whether a
// notification may be posted is decided by software flags (readEnabled,
// writeArmed, acceptEnabled, closeDone) that recv, send and accept re-enable,
// which is exactly Winsock's re-enabling scheme. Epochs count edges so that a
// call on another thread cannot lose an edge harvested while it ran.
#include "rynplat/winsock.h"

#include "../win/messaging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace ryn::plat {
namespace {

// An index splits into a chunk number, its upper bits, and a place in the chunk, its lower 10
// bits. Index 2050 is chunk 2, place 2.
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 1024;  // about a million sockets

// One table entry, reused by many sockets in turn. lock guards all of its fields. The address of a
// slot stays valid for the life of the process, because chunks are not freed, so a pointer may
// outlive the socket; only open and gen tell whether a handle still means this slot.
struct Slot {
  std::mutex lock;
  // Goes into the upper half of the handle. It starts at 1 and skips 0 on wrap-around, and
  // ResetState leaves it alone, since resetting it would make old handles valid again.
  uint32_t gen = 1;
  bool open = false;
  int fd = -1;
  // Number of live Use objects. While it is above 0 the descriptor stays open and the index stays
  // off the free list.
  int users = 0;
  bool closing = false;  // closed while calls were in flight

  int family = 0;
  bool listening = false;
  bool connected = false;
  bool connecting = false;
  bool sendShut = false;
  bool nonBlocking = false;

  // Selection.
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  std::shared_ptr<ThreadQueue> queue;  // whose epoll holds the descriptor

  // Readiness seen on the edges, and the re-enable flags.
  bool readReady = false;
  bool peerClosed = false;
  // True from the start and after any recv; posting FD_READ clears it, so an application that has
  // not yet read gets no second FD_READ.
  bool readEnabled = true;
  bool writeArmed = false;
  bool acceptEnabled = true;
  // Keeps FD_CLOSE to one per socket; only ResetState clears it.
  bool closeDone = false;
  // Counts EPOLLIN edges; recv compares it with the copy its Use took to see whether an edge
  // arrived during the call.
  uint64_t readEpoch = 0;
  uint64_t writeEpoch = 0;

  // Clears what belonged to the previous socket in this slot. gen, open, fd, users and closing are
  // left out: the close path, Use and Allocate manage them.
  void ResetState() {
    family = 0;
    listening = connected = connecting = sendShut = nonBlocking = false;
    window = nullptr;
    message = 0;
    events = 0;
    queue.reset();
    readReady = peerClosed = false;
    readEnabled = acceptEnabled = true;
    writeArmed = closeDone = false;
    readEpoch = writeEpoch = 0;
  }
};

struct Chunk {
  Slot slots[kChunkSize];
};

struct SocketTable {
  // Guards used, freeList and the creation of chunks. It may be taken while a slot's lock is held,
  // as FreeIndexLocked does, so no code may take a slot's lock while holding this one.
  std::mutex lock;
  std::atomic<Chunk*> chunks[kMaxChunks] = {};
  uint32_t used = 0;             // slots ever handed out
  std::deque<uint32_t> freeList;  // oldest freed first: spreads reuse
};

SocketTable& Table() {
  // Left on the heap so that calls made during process exit still find a live table.
  static SocketTable* t = new SocketTable;  // never destroyed
  return *t;
}

// Adding 1 keeps the low half from being 0, which LockedSlot rejects. Index 5 with generation 2
// becomes 0x200000006.
SOCKET MakeHandle(uint32_t index, uint32_t gen) {
  return (static_cast<SOCKET>(gen) << 32) | static_cast<SOCKET>(index + 1);
}

Slot* SlotAt(uint32_t index) {
  uint32_t c = index >> kChunkBits;
  // A made-up handle can hold any index; this bound keeps it inside the array. An all-ones handle
  // gives chunk 4194303 and is refused.
  if (c >= kMaxChunks) return nullptr;
  // Pairs with the release store in Allocate: whoever sees the pointer also sees the constructed
  // slots behind it.
  Chunk* chunk = Table().chunks[c].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[index & (kChunkSize - 1)] : nullptr;
}

// A slot whose lock is held and whose handle is current, or null.
Slot* LockedSlot(SOCKET s, std::unique_lock<std::mutex>& guard) {
  uint64_t low = s & 0xFFFFFFFFu;
  if (low == 0) return nullptr;
  uint32_t index = static_cast<uint32_t>(low - 1);
  Slot* slot = SlotAt(index);
  if (!slot) return nullptr;
  // The lock comes first, then the check, because a close on another thread may change open and
  // gen at any time before it. On success the caller gets the lock through guard; on failure guard
  // holds nothing.
  guard = std::unique_lock(slot->lock);
  if (!slot->open || slot->gen != static_cast<uint32_t>(s >> 32)) {
    guard.unlock();
    return nullptr;
  }
  return slot;
}

// Final step of a close, run by whichever comes last: closesocket with no call in flight, or the
// last Use to end. Needs the slot's lock, and users at 0. The descriptor is closed before the
// index goes back, so the next owner cannot have its fd overwritten; Allocate can pop the index at
// once but waits on the slot's lock.
void FreeIndexLocked(Slot* slot, uint32_t index) {
  ::close(slot->fd);
  slot->fd = -1;
  slot->closing = false;
  auto& t = Table();
  std::lock_guard g(t.lock);
  t.freeList.push_back(index);
}

uint32_t IndexOf(SOCKET s) { return static_cast<uint32_t>((s & 0xFFFFFFFFu) - 1); }

// Turns a descriptor into a handle, taking the oldest freed index first and a fresh one otherwise.
// It does not close fd when the table is full; the caller does.
SOCKET Allocate(int fd, int family) {
  auto& t = Table();
  uint32_t index;
  {
    std::lock_guard g(t.lock);
    if (!t.freeList.empty()) {
      index = t.freeList.front();
      t.freeList.pop_front();
    } else {
      if (t.used >= kChunkSize * kMaxChunks) return INVALID_SOCKET;
      index = t.used++;
      uint32_t c = index >> kChunkBits;
      // Chunks are made on demand under the table lock, so a relaxed load is enough here, and only
      // one thread can create a given chunk.
      if (!t.chunks[c].load(std::memory_order_relaxed)) t.chunks[c].store(new Chunk, std::memory_order_release);
    }
  }
  // The table lock is already released, which keeps the order slot before table. A thread still
  // finishing the free of this index holds the slot's lock, so this waits for it.
  Slot* slot = SlotAt(index);
  std::lock_guard g(slot->lock);
  slot->ResetState();
  slot->fd = fd;
  slot->family = family;
  slot->open = true;
  return MakeHandle(index, slot->gen);
}

// A use of a socket outside its lock: the descriptor stays open meanwhile.
class Use {
 public:
  // Takes the use count and copies the descriptor and edge counts under one lock, so they belong
  // to the same moment. The lock is then dropped, letting the system call block without holding up
  // other calls on the socket.
  explicit Use(SOCKET s) : handle_(s) {
    std::unique_lock<std::mutex> g;
    slot_ = LockedSlot(s, g);
    if (slot_) {
      ++slot_->users;
      fd = slot_->fd;
      readEpoch = slot_->readEpoch;
      writeEpoch = slot_->writeEpoch;
    }
  }
  // Locks the slot again, so a caller's own lock on it must be released first. Callers declare
  // their unique_lock after the Use, and destruction in reverse order sees to that; the other way
  // round would deadlock.
  ~Use() {
    if (!slot_) return;
    std::lock_guard g(slot_->lock);
    if (--slot_->users == 0 && slot_->closing) FreeIndexLocked(slot_, IndexOf(handle_));
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  Slot* slot() const { return slot_; }
  // The slot's lock, held only while the handle is still current.
  bool LockCurrent(std::unique_lock<std::mutex>& g) {
    // Needs a Use that converts to true. The count keeps the slot from being handed to another
    // socket, but not from being closed, so the handle is checked again.
    g = std::unique_lock(slot_->lock);
    if (!slot_->open || slot_->gen != static_cast<uint32_t>(handle_ >> 32)) {
      g.unlock();
      return false;
    }
    return true;
  }

  int fd = -1;
  uint64_t readEpoch = 0;
  uint64_t writeEpoch = 0;

 private:
  SOCKET handle_;
  Slot* slot_ = nullptr;
};

int Fail(int wsaError) {
  SetLastError(static_cast<DWORD>(wsaError));
  return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(ws::WSAErrorFromErrno(err)); }

void Post(Slot* slot, SOCKET s, long event, int error) {
  // The socket goes in wParam; lParam has the event in its low word and the error in its high
  // word. FD_CLOSE (32) with WSAECONNRESET (10054) gives 0x27460020.
  PostMessageA(slot->window, slot->message, static_cast<WPARAM>(s),
               static_cast<LPARAM>(WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error))));
}

int Pending(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int CloseError(int err) {
  if (err == ECONNRESET || err == EPIPE) return WSAECONNRESET;
  return WSAECONNABORTED;
}

// With the lock held: posts what the read side allows now.
void EvaluateRead(Slot* slot, SOCKET s) {
  // FD_READ is re-enabled by each recv, while FD_CLOSE waits until the received bytes are gone.
  // With 10 bytes buffered and the peer closed, FD_READ goes out first; the recv that empties the
  // buffer then lets FD_CLOSE follow.
  if (slot->readReady && slot->readEnabled && (slot->events & FD_READ)) {
    slot->readEnabled = false;
    Post(slot, s, FD_READ, 0);
  }
  if (slot->peerClosed && !slot->readReady && !slot->closeDone && (slot->events & FD_CLOSE)) {
    slot->closeDone = true;
    Post(slot, s, FD_CLOSE, 0);
  }
}

void HardClose(Slot* slot, SOCKET s, int err) {
  slot->readReady = false;
  // closeDone is shared with the orderly close, so the socket reports one FD_CLOSE, whichever kind
  // comes first.
  if (!slot->closeDone && (slot->events & FD_CLOSE)) {
    slot->closeDone = true;
    Post(slot, s, FD_CLOSE, CloseError(err));
  }
}

// Errors that a failed recv or send takes from the socket: the readiness
// edge that follows no longer carries them, so the call itself reports the
// close.
bool ConsumedHardError(int err) { return err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT; }

// Reading SO_ERROR also clears it in the kernel, so the value can be had once and the caller must
// act on it.
int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

void Unregister(Slot* slot) {
  // Runs while the descriptor is still open, as EPOLL_CTL_DEL needs it. Dropping the shared
  // pointer afterwards lets go of the window thread's queue.
  if (slot->queue) {
    ::epoll_ctl(QueueEpollFd(*slot->queue), EPOLL_CTL_DEL, slot->fd, nullptr);
    slot->queue.reset();
  }
}

std::atomic<int> g_startups{0};

}  // namespace

void NetOnReady(uint64_t key, uint32_t ev) {
  // The key is the handle stored at registration, generation included, so an event that arrives
  // after the close fails the lookup, even if the slot has a new socket.
  SOCKET s = static_cast<SOCKET>(key);
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  // An event harvested by a thread whose window the socket has since left is dropped; the new
  // owner's epoll reports for itself.
  if (!slot || !slot->queue || QueueThreadId(*slot->queue) != GetCurrentThreadId()) return;
  if (ev & EPOLLIN) ++slot->readEpoch;
  if (ev & EPOLLOUT) ++slot->writeEpoch;
  if (slot->listening) {
    if (ev & EPOLLIN) {
      if (slot->acceptEnabled && (slot->events & FD_ACCEPT)) {
        slot->acceptEnabled = false;
        Post(slot, s, FD_ACCEPT, 0);
      }
    }
    return;
  }
  if (slot->connecting) {
    // Only writability, an error or a hang-up ends a connect attempt; SO_ERROR then tells success,
    // 0, from failure.
    if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    slot->connecting = false;
    int err = SocketError(slot->fd);
    if (slot->events & FD_CONNECT) Post(slot, s, FD_CONNECT, err ? ws::WSAErrorFromErrno(err) : 0);
    if (err) return;
    slot->connected = true;
    if (slot->events & FD_WRITE) Post(slot, s, FD_WRITE, 0);
    return;
  }
  if (!slot->connected) return;  // neither listening nor connected: nothing to report
  if (ev & (EPOLLERR | EPOLLHUP)) {
    int err = SocketError(slot->fd);
    // A hang-up without an error is an orderly end in both directions and goes on below as a peer
    // close.
    if (err) {
      HardClose(slot, s, err);
      return;
    }
  }
  if (ev & EPOLLOUT) {
    if (slot->writeArmed && (slot->events & FD_WRITE)) {
      slot->writeArmed = false;
      Post(slot, s, FD_WRITE, 0);
    }
  }
  if (ev & (EPOLLRDHUP | EPOLLHUP)) slot->peerClosed = true;
  if (ev & EPOLLIN) slot->readReady = true;
  // EPOLLIN is also set at end of stream, so after the peer closed the byte count decides. EPOLLIN
  // with EPOLLRDHUP and 0 bytes leads to FD_CLOSE, with 10 bytes to FD_READ.
  if (slot->peerClosed && slot->readReady) slot->readReady = Pending(slot->fd) > 0;
  EvaluateRead(slot, s);
}

FARPROC Ws2ProcAddress(const char* name) {
  if (std::strcmp(name, "getaddrinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::getaddrinfo));
  if (std::strcmp(name, "getnameinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::getnameinfo));
  if (std::strcmp(name, "freeaddrinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::freeaddrinfo));
  return nullptr;
}

}  // namespace ryn::plat

using namespace ryn::plat;

namespace ws {

RYNPLAT_API int WSAStartup(WORD version, LPWSADATA data) {
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    data->iMaxSockets = 0xFFFF;
    std::strcpy(data->szDescription, "rynplat sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  g_startups.fetch_add(1);
  return 0;
}

RYNPLAT_API int WSACleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

RYNPLAT_API int WSAGetLastError() { return static_cast<int>(GetLastError()); }
RYNPLAT_API void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

RYNPLAT_API int WSAErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return WSAEINVAL;
  }
}

RYNPLAT_API SOCKET socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  if (family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  SOCKET s = Allocate(fd, family);
  if (s == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
  }
  return s;
}

RYNPLAT_API int bind(SOCKET s, const sockaddr* address, int length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!address || length < static_cast<int>(sizeof(sa_family_t))) return Fail(WSAEFAULT);
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(u.fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
    // Lets a listener restart while old connections linger in TIME_WAIT; on
    // Linux it does not let two sockets listen on one port.
    int on = 1;
    ::setsockopt(u.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(u.fd, address, static_cast<socklen_t>(length)) != 0) return FailErrno(errno);
  return 0;
}

RYNPLAT_API int listen(SOCKET s, int backlog) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (::listen(u.fd, backlog) != 0) return FailErrno(errno);
  std::unique_lock<std::mutex> g;
  if (!u.LockCurrent(g)) return Fail(WSAENOTSOCK);
  Slot* slot = u.slot();
  slot->listening = true;
  // A selection made before listen starts to count now.
  if (slot->queue && (slot->events & FD_ACCEPT)) {
    // A connection may have been queued between ::listen and this lock, and its edge may have come
    // while listening was still false, when NetOnReady posts nothing. The poll catches it.
    pollfd p{slot->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && slot->acceptEnabled) {
      slot->acceptEnabled = false;
      Post(slot, s, FD_ACCEPT, 0);
    }
  }
  return 0;
}

RYNPLAT_API SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  Use u(s);
  if (!u) {
    Fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  sockaddr_storage local;
  socklen_t len = sizeof local;
  int fd = ::accept4(u.fd, reinterpret_cast<sockaddr*>(&local), &len, SOCK_CLOEXEC);
  int err = errno;
  int family = 0;
  if (fd >= 0) {
    family = local.ss_family;
    if (address && length) {
      socklen_t n = std::min<socklen_t>(len, static_cast<socklen_t>(*length));
      std::memcpy(address, &local, n);
      *length = static_cast<int>(len);
    }
  }
  {
    // Re-enables FD_ACCEPT even when accept failed. The edge-triggered epoll may not signal again
    // for a connection already queued, so the queue is polled: with two waiting, accepting the
    // first posts FD_ACCEPT for the second.
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) {
      Slot* slot = u.slot();
      slot->acceptEnabled = true;
      if (slot->queue && (slot->events & FD_ACCEPT)) {
        pollfd p{slot->fd, POLLIN, 0};
        bool more = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
        if (more) {
          slot->acceptEnabled = false;
          Post(slot, s, FD_ACCEPT, 0);
        }
      }
    }
  }
  if (fd < 0) {
    FailErrno(err);
    return INVALID_SOCKET;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SOCKET n = Allocate(fd, family);
  if (n == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  std::unique_lock<std::mutex> g;
  if (Slot* slot = LockedSlot(n, g)) slot->connected = true;
  return n;
}

RYNPLAT_API int connect(SOCKET s, const sockaddr* address, int length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  int r = ::connect(u.fd, address, static_cast<socklen_t>(length));
  int err = errno;
  std::unique_lock<std::mutex> g;
  if (!u.LockCurrent(g)) return Fail(WSAENOTSOCK);
  Slot* slot = u.slot();
  if (r == 0) {
    slot->connected = true;
    if (slot->queue) {
      if (slot->events & FD_CONNECT) Post(slot, s, FD_CONNECT, 0);
      if (slot->events & FD_WRITE) Post(slot, s, FD_WRITE, 0);
    }
    return 0;
  }
  // Winsock's answer for a connect under way is WSAEWOULDBLOCK; NetOnReady later clears the flag
  // and posts FD_CONNECT with the outcome.
  if (err == EINPROGRESS) {
    slot->connecting = true;
    return Fail(WSAEWOULDBLOCK);
  }
  return FailErrno(err);
}

RYNPLAT_API int recv(SOCKET s, char* buffer, int length, int flags) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  // A negative length is passed as 0, since the cast would make it a huge size.
  ssize_t n = ::recv(u.fd, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags);
  int err = errno;
  std::unique_lock<std::mutex> g;
  if (u.LockCurrent(g)) {
    Slot* slot = u.slot();
    bool edgeSince = slot->readEpoch != u.readEpoch;
    if (n > 0) {
      // A full buffer may have left bytes behind, a short read has drained the socket. With 100
      // bytes queued, a recv of 40 leaves 60 and FD_READ is posted again; a recv of 200 clears
      // readReady, unless an edge came during the call.
      if (slot->peerClosed || n == length) slot->readReady = Pending(slot->fd) > 0;
      else if (!edgeSince) slot->readReady = false;
    } else if (n == 0 && length > 0) {
      slot->peerClosed = true;
      slot->readReady = false;
    } else if (n < 0 && err == EAGAIN && !edgeSince) {
      slot->readReady = false;
    }
    slot->readEnabled = true;  // any recv re-enables FD_READ
    if (n < 0 && ConsumedHardError(err)) {
      if (slot->queue && slot->connected) HardClose(slot, s, err);
      else slot->readReady = false;
    } else if (slot->queue && slot->connected) {
      EvaluateRead(slot, s);
    }
  }
  if (n < 0) return FailErrno(err);
  return static_cast<int>(n);
}

RYNPLAT_API int send(SOCKET s, const char* buffer, int length, int flags) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
  // by default end the process.
  ssize_t n = ::send(u.fd, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags | MSG_NOSIGNAL);
  int err = errno;
  if (n >= 0) return static_cast<int>(n);
  if (err == EAGAIN) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) {
      Slot* slot = u.slot();
      slot->writeArmed = true;
      // An edge harvested while the send ran may already be the one we wait
      // for: post now rather than risk waiting for one that never comes.
      if (slot->writeEpoch != u.writeEpoch && slot->queue && (slot->events & FD_WRITE)) {
        slot->writeArmed = false;
        Post(slot, s, FD_WRITE, 0);
      }
    }
    return Fail(WSAEWOULDBLOCK);
  }
  if (err == EPIPE) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g) && u.slot()->sendShut) return Fail(WSAESHUTDOWN);
  }
  if (ConsumedHardError(err)) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g) && u.slot()->queue && u.slot()->connected) HardClose(u.slot(), s, err);
  }
  return FailErrno(err);
}

RYNPLAT_API int closesocket(SOCKET s) {
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  if (!slot) return Fail(WSAENOTSOCK);
  // From here the handle is stale, both for new calls and for LockCurrent in calls already
  // running.
  slot->open = false;
  ++slot->gen;
  if (slot->gen == 0) slot->gen = 1;
  // Done before the descriptor goes, and also when calls are in flight, so the epoll stops
  // watching it while it stays open.
  Unregister(slot);
  slot->events = 0;
  slot->window = nullptr;
  if (slot->users == 0) {
    FreeIndexLocked(slot, IndexOf(s));
  } else {
    // Wake calls blocked on it; the last one closes the descriptor.
    slot->closing = true;
    ::shutdown(slot->fd, SHUT_RDWR);
  }
  return 0;
}

RYNPLAT_API int shutdown(SOCKET s, int how) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (::shutdown(u.fd, how) != 0) return FailErrno(errno);
  if (how == SD_SEND || how == SD_BOTH) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) u.slot()->sendShut = true;
  }
  return 0;
}

RYNPLAT_API int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (::setsockopt(u.fd, level, name, value, static_cast<socklen_t>(length)) != 0) return FailErrno(errno);
  return 0;
}

RYNPLAT_API int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!length) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getsockopt(u.fd, level, name, value, &len) != 0) return FailErrno(errno);
  *length = static_cast<int>(len);
  if (level == SOL_SOCKET && name == SO_ERROR && value && len >= sizeof(int)) {
    int e;
    std::memcpy(&e, value, sizeof e);
    e = WSAErrorFromErrno(e);
    std::memcpy(value, &e, sizeof e);
  }
  return 0;
}

RYNPLAT_API int getsockname(SOCKET s, sockaddr* address, int* length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!length) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getsockname(u.fd, address, &len) != 0) return FailErrno(errno);
  *length = static_cast<int>(len);
  return 0;
}

RYNPLAT_API int getpeername(SOCKET s, sockaddr* address, int* length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!length) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getpeername(u.fd, address, &len) != 0) return FailErrno(errno);
  *length = static_cast<int>(len);
  return 0;
}

RYNPLAT_API int ioctlsocket(SOCKET s, long command, u_long* argument) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!argument) return Fail(WSAEFAULT);
  if (command == static_cast<long>(FIONREAD)) {
    *argument = static_cast<u_long>(Pending(u.fd));
    return 0;
  }
  if (command == static_cast<long>(FIONBIO)) {
    std::unique_lock<std::mutex> g;
    if (!u.LockCurrent(g)) return Fail(WSAENOTSOCK);
    Slot* slot = u.slot();
    bool on = *argument != 0;
    if (!on && slot->events != 0) return Fail(WSAEINVAL);  // selected sockets stay non-blocking
    int fl = ::fcntl(slot->fd, F_GETFL);
    ::fcntl(slot->fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    slot->nonBlocking = on;
    return 0;
  }
  return Fail(WSAEINVAL);
}

RYNPLAT_API int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  std::shared_ptr<ThreadQueue> queue;
  if (events != 0) {
    // A selection needs a window with an owner queue; a call with 0 events skips the lookup, so it
    // works after the window is gone.
    queue = WindowOwnerQueue(window);
    if (!queue) return Fail(WSAEINVAL);
  }
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  if (!slot) return Fail(WSAENOTSOCK);
  if (events == 0) {
    Unregister(slot);
    slot->events = 0;
    slot->window = nullptr;
    return 0;
  }
  if (!slot->nonBlocking) {
    int fl = ::fcntl(slot->fd, F_GETFL);
    ::fcntl(slot->fd, F_SETFL, fl | O_NONBLOCK);
    slot->nonBlocking = true;
  }
  // Selecting again for a window of the same thread keeps the registration and only replaces
  // window, message and events.
  if (slot->queue != queue) {
    Unregister(slot);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s;
    if (::epoll_ctl(QueueEpollFd(*queue), EPOLL_CTL_ADD, slot->fd, &ev) != 0) return FailErrno(errno);
    slot->queue = queue;
  }
  slot->window = window;
  slot->message = message;
  slot->events = events;
  slot->writeArmed = false;

  // Post at once every selected event whose condition holds now.
  pollfd p{slot->fd, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) != 1) p.revents = 0;
  if (slot->listening) {
    slot->acceptEnabled = true;
    if ((p.revents & POLLIN) && (events & FD_ACCEPT)) {
      slot->acceptEnabled = false;
      Post(slot, s, FD_ACCEPT, 0);
    }
    return 0;
  }
  // A connect still under way reports through NetOnReady, so nothing is posted yet.
  if (!slot->connected) return 0;
  if (p.revents & (POLLERR | POLLHUP)) {
    int err = SocketError(slot->fd);
    if (err) {
      HardClose(slot, s, err);
      return 0;
    }
  }
  if ((p.revents & POLLOUT) && (events & FD_WRITE)) Post(slot, s, FD_WRITE, 0);
  if (p.revents & (POLLRDHUP | POLLHUP)) slot->peerClosed = true;
  // POLLIN is not used, as it is also set at end of stream; the byte count separates data from a
  // close.
  slot->readReady = Pending(slot->fd) > 0;
  slot->readEnabled = true;
  EvaluateRead(slot, s);
  return 0;
}

RYNPLAT_API in_addr_t inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  return ::inet_addr(text);
}

RYNPLAT_API char* inet_ntoa(in_addr address) {
  thread_local char buffer[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

RYNPLAT_API int gethostname(char* name, int length) {
  if (!name || length <= 0) return Fail(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(length)) != 0) return FailErrno(errno);
  // gethostname may leave out the terminator when it cuts the name to fit.
  name[length - 1] = 0;
  return 0;
}

RYNPLAT_API hostent* gethostbyname(const char* name) {
  thread_local hostent result;
  thread_local char buffer[8192];
  hostent* out = nullptr;
  int herr = 0;
  if (!name || ::gethostbyname_r(name, &result, buffer, sizeof buffer, &out, &herr) != 0 || !out) {
    SetLastError(herr == TRY_AGAIN ? WSATRY_AGAIN : herr == NO_RECOVERY ? WSANO_RECOVERY
                 : herr == NO_DATA ? WSANO_DATA : WSAHOST_NOT_FOUND);
    return nullptr;
  }
  return out;
}

static int AddrInfoError(int e) {
  switch (e) {
    case 0: return 0;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM: return WSAErrorFromErrno(errno);
    default: return WSAHOST_NOT_FOUND;
  }
}

RYNPLAT_API int WINAPI getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
  int e = AddrInfoError(::getaddrinfo(node, service, hints, result));
  // Written on success too, as 0, so an older error does not linger.
  SetLastError(static_cast<DWORD>(e));
  return e;
}

RYNPLAT_API int WINAPI getnameinfo(const SOCKADDR* address, socklen_t length, PCHAR host, DWORD hostLength,
                                   PCHAR service, DWORD serviceLength, int flags) {
  int e = AddrInfoError(::getnameinfo(address, length, host, hostLength, service, serviceLength, flags));
  SetLastError(static_cast<DWORD>(e));
  return e;
}

RYNPLAT_API void WINAPI freeaddrinfo(PADDRINFOA info) {
  if (info) ::freeaddrinfo(info);
}

}  // namespace ws
