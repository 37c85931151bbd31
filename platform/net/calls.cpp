// The Winsock calls over the Linux ones. Each call holds a use of its socket
// (sockets.h) while it runs and tells the notification engine what it saw,
// under the slot's lock, so the re-enabling rules follow.
#include "sockets.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace ryn::plat;

namespace {

// A handle for a new descriptor; the descriptor is closed when the table is
// full.
SOCKET Adopt(int fd, int family) {
  // On success the new slot takes over fd. On failure nothing else holds it, so it is closed here
  // before the error is set; otherwise each refused socket would leak a descriptor.
  SOCKET s = Allocate(fd, family);
  if (s == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
  }
  return s;
}

// getsockname and getpeername.
int AddressOf(SOCKET s, sockaddr* address, int* length, int (*call)(int, sockaddr*, socklen_t*)) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!length) return Fail(WSAEFAULT);
  // The length goes in as the buffer size and comes back as the address's full size, which can be
  // larger than what was copied.
  socklen_t len = static_cast<socklen_t>(*length);
  if (call(u.fd, address, &len) != 0) return FailErrno(errno);
  *length = static_cast<int>(len);
  return 0;
}

}  // namespace

namespace ws {

RYNPLAT_API SOCKET socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  // Linux IPv6 sockets take IPv4 traffic too by default, Winsock's do not; V6ONLY also lets an
  // IPv4 and an IPv6 socket bind the same port.
  if (family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return Adopt(fd, family);
}

RYNPLAT_API int bind(SOCKET s, const sockaddr* address, int length) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!address || length < static_cast<int>(sizeof(sa_family_t))) return Fail(WSAEFAULT);
  int type = 0;
  socklen_t tl = sizeof type;
  // Stream sockets only: on Linux the option would let two datagram sockets share a port. If the
  // type cannot be read, bind goes ahead without it.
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
  // Another thread may have closed the handle while ::listen ran, so it is checked again before
  // the slot is changed.
  if (!u.LockCurrent(g)) return Fail(WSAENOTSOCK);
  u.slot()->listening = true;
  NotifyListening(u.slot(), s);  // a selection made before listen starts to count now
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
      // Copies what fits but reports the full size: with *length 8 and a 16-byte IPv4 address, 8
      // bytes are copied and *length becomes 16.
      socklen_t n = std::min<socklen_t>(len, static_cast<socklen_t>(*length));
      std::memcpy(address, &local, n);
      *length = static_cast<int>(len);
    }
  }
  {
    // Runs for a failed accept too, since any accept re-enables FD_ACCEPT. The block ends the lock
    // before the new socket's slot is locked below.
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) NotifyAccepted(u.slot(), s);
  }
  if (fd < 0) {
    FailErrno(err);
    return INVALID_SOCKET;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SOCKET n = Adopt(fd, family);
  if (n == INVALID_SOCKET) return INVALID_SOCKET;
  std::unique_lock<std::mutex> g;
  // Without this mark the new socket would post no read, write or close notification, because the
  // engine ignores a slot that is neither listening, connecting nor connected.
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
    NotifyConnected(slot, s);
    return 0;
  }
  // A non-blocking connect is still under way. Winsock reports that as WSAEWOULDBLOCK, not as the
  // WSAEINPROGRESS the errno table would give, and the connecting flag lets NetOnReady finish the
  // job and post FD_CONNECT.
  if (err == EINPROGRESS) {
    slot->connecting = true;
    return Fail(WSAEWOULDBLOCK);
  }
  return FailErrno(err);
}

RYNPLAT_API int recv(SOCKET s, char* buffer, int length, int flags) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (u.hardError) return Fail(u.hardError);  // reset or aborted: what is buffered is dropped
  ssize_t n = ::recv(u.fd, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags);
  int err = errno;
  std::unique_lock<std::mutex> g;
  // The use carries the edge count from before the call, so the engine can tell whether new data
  // arrived meanwhile; flags go along because a peek leaves the bytes in place.
  if (u.LockCurrent(g)) NotifyReceived(u.slot(), s, u, n, err, length, flags);
  if (n < 0) return FailErrno(err);
  return static_cast<int>(n);
}

RYNPLAT_API int send(SOCKET s, const char* buffer, int length, int flags) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (u.hardError) return Fail(u.hardError);
  ssize_t n = ::send(u.fd, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags | MSG_NOSIGNAL);
  int err = errno;
  if (n >= 0) return static_cast<int>(n);
  // Only a blocked send arms the next FD_WRITE; a partial one returns its count and leaves the
  // flag alone.
  if (err == EAGAIN) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) NotifySendBlocked(u.slot(), s, u);
    return Fail(WSAEWOULDBLOCK);
  }
  // EPIPE has two meanings: after our own shutdown of the send side it is WSAESHUTDOWN, otherwise
  // it falls through and is translated to WSAECONNRESET.
  if (err == EPIPE) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g) && u.slot()->sendShut) return Fail(WSAESHUTDOWN);
  }
  if (ConsumedHardError(err)) {
    std::unique_lock<std::mutex> g;
    if (u.LockCurrent(g)) NotifyHardError(u.slot(), s, err);
  }
  return FailErrno(err);
}

RYNPLAT_API int closesocket(SOCKET s) {
  std::unique_lock<std::mutex> g;
  Slot* slot = LockedSlot(s, g);
  if (!slot) return Fail(WSAENOTSOCK);
  CloseSlotLocked(slot, s);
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
  // SO_ERROR carries an errno value, so it is translated in place; memcpy is used because a char
  // buffer need not be aligned for int.
  if (level == SOL_SOCKET && name == SO_ERROR && value && len >= sizeof(int)) {
    int e;
    std::memcpy(&e, value, sizeof e);
    e = WSAErrorFromErrno(e);
    std::memcpy(value, &e, sizeof e);
  }
  return 0;
}

RYNPLAT_API int getsockname(SOCKET s, sockaddr* address, int* length) {
  return AddressOf(s, address, length, ::getsockname);
}

RYNPLAT_API int getpeername(SOCKET s, sockaddr* address, int* length) {
  return AddressOf(s, address, length, ::getpeername);
}

RYNPLAT_API int ioctlsocket(SOCKET s, long command, u_long* argument) {
  Use u(s);
  if (!u) return Fail(WSAENOTSOCK);
  if (!argument) return Fail(WSAEFAULT);
  // A failed ioctl is reported as 0 bytes waiting, with success.
  if (command == static_cast<long>(FIONREAD)) {
    int n = 0;
    *argument = ::ioctl(u.fd, FIONREAD, &n) == 0 ? static_cast<u_long>(n) : 0;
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

}  // namespace ws
