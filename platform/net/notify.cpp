// WSAAsyncSelect and the notifications it posts.
//
// A selected socket sits in the epoll of the thread that owns the window,
// edge-triggered. The edges only record readiness; whether a notification may
// be posted is decided by software flags (readEnabled, writeArmed,
// acceptEnabled, closeDone) that recv, send and accept re-enable, which is
// exactly Winsock's re-enabling scheme. Epochs count edges so that a call on
// another thread cannot lose an edge harvested while it ran. Every function
// here runs with the slot's lock held (sockets.h); a notification goes
// straight to the selected window's queue.
#include "sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

namespace ryn::plat {
namespace {

void Post(Slot* slot, SOCKET s, long event, int error) {
  PostToWindow(slot->target, slot->message, static_cast<WPARAM>(s),
               static_cast<LPARAM>(WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error))));
}

bool Selected(const Slot* slot, long event) { return slot->queue && (slot->events & event); }

int Pending(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

bool PollsIn(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Posts what the read side allows now.
void EvaluateRead(Slot* slot, SOCKET s) {
  if (slot->readReady && slot->readEnabled && (slot->events & FD_READ)) {
    slot->readEnabled = false;
    Post(slot, s, FD_READ, 0);
  }
  if (slot->peerClosed && !slot->readReady && !slot->closeDone && (slot->events & FD_CLOSE)) {
    slot->closeDone = true;
    Post(slot, s, FD_CLOSE, 0);
  }
}

// The connection was reset or aborted: reported once by FD_CLOSE, and by
// every later recv and send. What was received before is dropped, as the
// notification says.
void HardClose(Slot* slot, SOCKET s, int err) {
  slot->hardError = err == ECONNRESET || err == EPIPE ? WSAECONNRESET : WSAECONNABORTED;
  slot->readReady = false;
  if (slot->queue && !slot->closeDone && (slot->events & FD_CLOSE)) {
    slot->closeDone = true;
    Post(slot, s, FD_CLOSE, slot->hardError);
  }
}

void OfferAccept(Slot* slot, SOCKET s) {
  if (slot->acceptEnabled && Selected(slot, FD_ACCEPT) && PollsIn(slot->fd)) {
    slot->acceptEnabled = false;
    Post(slot, s, FD_ACCEPT, 0);
  }
}

}  // namespace

void Deselect(Slot* slot) {
  if (slot->queue) {
    ::epoll_ctl(slot->queue->EpollFd(), EPOLL_CTL_DEL, slot->fd, nullptr);
    slot->queue.reset();
  }
  slot->events = 0;
  slot->target.reset();
}

void NotifyListening(Slot* slot, SOCKET s) { OfferAccept(slot, s); }

void NotifyAccepted(Slot* slot, SOCKET s) {
  slot->acceptEnabled = true;
  OfferAccept(slot, s);  // another connection may be pending already
}

void NotifyConnected(Slot* slot, SOCKET s) {
  if (Selected(slot, FD_CONNECT)) Post(slot, s, FD_CONNECT, 0);
  if (Selected(slot, FD_WRITE)) Post(slot, s, FD_WRITE, 0);
}

void NotifyReceived(Slot* slot, SOCKET s, const Use& use, ssize_t n, int err, int length, int flags) {
  const bool edgeSince = slot->readEpoch != use.readEpoch;
  if (n > 0) {
    if (flags & MSG_PEEK) slot->readReady = true;  // the bytes are still there
    else if (slot->peerClosed || n == length) slot->readReady = Pending(slot->fd) > 0;
    else if (!edgeSince) slot->readReady = false;
  } else if (n == 0 && length > 0) {
    slot->peerClosed = true;
    slot->readReady = false;
  } else if (n < 0 && err == EAGAIN && !edgeSince) {
    slot->readReady = false;
  }
  slot->readEnabled = true;  // any recv re-enables FD_READ
  if (n < 0 && ConsumedHardError(err)) {
    if (slot->connected) HardClose(slot, s, err);
    else slot->readReady = false;
  } else if (slot->queue && slot->connected) {
    EvaluateRead(slot, s);
  }
}

void NotifySendBlocked(Slot* slot, SOCKET s, const Use& use) {
  slot->writeArmed = true;
  // An edge harvested while the send ran may already be the one we wait
  // for: post now rather than risk waiting for one that never comes.
  if (slot->writeEpoch != use.writeEpoch && Selected(slot, FD_WRITE)) {
    slot->writeArmed = false;
    Post(slot, s, FD_WRITE, 0);
  }
}

void NotifyHardError(Slot* slot, SOCKET s, int err) {
  if (slot->connected) HardClose(slot, s, err);
}

void NetOnReady(uint64_t key, uint32_t ev) {
  SOCKET s = static_cast<SOCKET>(key);
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  if (!slot || !slot->queue || slot->queue->ThreadId() != GetCurrentThreadId()) return;
  if (ev & EPOLLIN) ++slot->readEpoch;
  if (ev & EPOLLOUT) ++slot->writeEpoch;
  if (slot->listening) {
    if ((ev & EPOLLIN) && slot->acceptEnabled && (slot->events & FD_ACCEPT)) {
      slot->acceptEnabled = false;
      Post(slot, s, FD_ACCEPT, 0);
    }
    return;
  }
  if (slot->connecting) {
    if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    slot->connecting = false;
    int err = SocketError(slot->fd);
    if (slot->events & FD_CONNECT) Post(slot, s, FD_CONNECT, err ? ws::WSAErrorFromErrno(err) : 0);
    if (err) return;
    slot->connected = true;
    if (slot->events & FD_WRITE) Post(slot, s, FD_WRITE, 0);
    return;
  }
  if (!slot->connected || slot->hardError) return;  // nothing (more) to report
  if (ev & (EPOLLERR | EPOLLHUP)) {
    int err = SocketError(slot->fd);
    if (err) {
      HardClose(slot, s, err);
      return;
    }
  }
  if ((ev & EPOLLOUT) && slot->writeArmed && (slot->events & FD_WRITE)) {
    slot->writeArmed = false;
    Post(slot, s, FD_WRITE, 0);
  }
  if (ev & (EPOLLRDHUP | EPOLLHUP)) slot->peerClosed = true;
  if (ev & EPOLLIN) slot->readReady = true;
  if (slot->peerClosed && slot->readReady) slot->readReady = Pending(slot->fd) > 0;
  EvaluateRead(slot, s);
}

}  // namespace ryn::plat

using namespace ryn::plat;

namespace ws {

RYNPLAT_API int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  std::shared_ptr<Window> target;
  if (events != 0) {
    target = FindWindow(window);
    if (!target) return Fail(WSAEINVAL);
  }
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  if (!slot) return Fail(WSAENOTSOCK);
  if (events == 0) {
    Deselect(slot);
    return 0;
  }
  if (slot->queue != target->owner) {
    // The window's thread watches the socket in its epoll, made now if this
    // is its first socket. Without a descriptor for it (or room in it) the
    // selection fails, and a later one tries again.
    const int ep = target->owner->EpollFd();
    if (ep < 0) return Fail(WSAENOBUFS);
    Deselect(slot);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, slot->fd, &ev) != 0) return Fail(WSAENOBUFS);
    slot->queue = target->owner;
  }
  if (!slot->nonBlocking) {
    int fl = ::fcntl(slot->fd, F_GETFL);
    ::fcntl(slot->fd, F_SETFL, fl | O_NONBLOCK);
    slot->nonBlocking = true;
  }
  slot->target = std::move(target);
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
  if (!slot->connected) return 0;
  if (slot->hardError) {
    if (!slot->closeDone && (events & FD_CLOSE)) {
      slot->closeDone = true;
      Post(slot, s, FD_CLOSE, slot->hardError);
    }
    return 0;
  }
  if (p.revents & (POLLERR | POLLHUP)) {
    int err = SocketError(slot->fd);
    if (err) {
      HardClose(slot, s, err);
      return 0;
    }
  }
  if ((p.revents & POLLOUT) && (events & FD_WRITE)) Post(slot, s, FD_WRITE, 0);
  if (p.revents & (POLLRDHUP | POLLHUP)) slot->peerClosed = true;
  slot->readReady = Pending(slot->fd) > 0;
  slot->readEnabled = true;
  EvaluateRead(slot, s);
  return 0;
}

}  // namespace ws
