// Start-up and clean-up (counted, harmless), the per-thread last error, and
// the translation of Linux errno values to Winsock's numbers.
#include "sockets.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
// Starts not yet matched by a clean-up. Only WSACleanup reads it; the socket calls do not ask
// whether WSAStartup ran.
std::atomic<int> g_startups{0};
}  // namespace

using namespace ryn::plat;

namespace ws {

RYNPLAT_API int WSAStartup(WORD version, LPWSADATA data) {
  if (data) {
    std::memset(data, 0, sizeof *data);
    // Whatever version is asked for is accepted and echoed back; the count rises even when data is
    // null.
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
  // A failed exchange reloads n, so the count cannot drop below 0. With one start left and two
  // threads here, one takes 1 to 0; the other sees 0, leaves the loop and gets WSANOTINITIALISED.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

// The socket error shares the thread's Win32 last error, so a Win32 call that sets it in between
// overwrites the socket error.
RYNPLAT_API int WSAGetLastError() { return static_cast<int>(GetLastError()); }
RYNPLAT_API void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

// Several errno values share one result, so this cannot be reversed: EPIPE and ECONNRESET both
// give WSAECONNRESET. Callers that need a finer answer, such as send after a shutdown, decide
// before calling it.
RYNPLAT_API int WSAErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // Also covers EWOULDBLOCK, which is the same number on Linux.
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

}  // namespace ws
