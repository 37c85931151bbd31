// Windows Sockets 2 of the platform layer.
//
// Naming: every Winsock call is declared in namespace `ws` (ws::socket,
// ws::recv, ws::send, ws::bind, ...), because most of the names clash with the
// C library's. The names that do not clash (closesocket, ioctlsocket and the
// WSA* calls) are also brought to the global namespace, so `closesocket(s)`
// and `ws::closesocket(s)` are the same call. To catch a socket handle given
// to the C library by mistake, the global recv/send/bind/... taking a SOCKET
// are deleted: an unqualified `recv(sock, ...)` does not compile.
//
// SOCKET is a handle, never 0 and never a raw descriptor: an index into a
// process-wide table plus a generation. A closed (stale) handle answers 10038
// (WSAENOTSOCK) even when the descriptor number has been reused since.
// closesocket is idempotent and safe from any thread: a call running on the
// socket in another thread finishes (it is woken by a shutdown), the
// descriptor is closed when the last such call has left.
//
// Address structures, families, levels and option names are the Linux ones
// (AF_INET6 is 10, NI_NUMERICHOST is 1, sockaddr_in6 is 28 bytes).
// Error numbers are Winsock's (WSAEWOULDBLOCK 10035, ...), reported through
// WSAGetLastError; getaddrinfo/getnameinfo return Winsock numbers too.
//
// Every descriptor is close-on-exec; sends never raise SIGPIPE; listening
// sockets get SO_REUSEADDR (IPv6 ones IPV6_V6ONLY); accepted ones TCP_NODELAY.
//
// WSAAsyncSelect(s, window, msg, events) makes s non-blocking and posts msg
// to window with wParam = s and lParam = WSAMAKESELECTREPLY(event, error):
// - FD_READ when data is there and no FD_READ is outstanding; afterwards only
//   after a recv (at once if data is still there). Never without a recv.
// - FD_WRITE once when a connected socket is selected, then only after a send
//   failed with WSAEWOULDBLOCK and space has become free.
// - FD_ACCEPT when a connection is pending; re-enabled by accept. A socket
//   selected before listen posts nothing until it listens.
// - FD_CONNECT when a non-blocking connect finishes (error 0 or its error).
// - FD_CLOSE once: after a graceful close when all received data has been
//   read (error 0); WSAECONNRESET on reset, WSAECONNABORTED on abort. After a
//   reset or abort every recv and send fails with that error; bytes received
//   before it are dropped.
//   closesocket cancels every further notification.
// - A new selection replaces the old one and at once posts every selected
//   event whose condition already holds. events 0 cancels notifications.
// Readiness is watched in the epoll of the thread that owns the window, inside
// that thread's message wait; the epoll is made when the thread's first socket
// is selected, and WSAAsyncSelect fails with WSAENOBUFS when it cannot be made
// (or has no room) now. An accepted socket does not inherit the listener's
// selection: select it again for its own window.
#pragma once

#include "rynplat/win.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

typedef UINT_PTR SOCKET;
// u_long, u_short and u_char are the C library's (u_long is 64-bit here).

constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in* PSOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE;
typedef struct in_addr IN_ADDR;
typedef struct in6_addr IN6_ADDR;
typedef struct hostent HOSTENT;
typedef struct addrinfo ADDRINFOA;
typedef struct addrinfo* PADDRINFOA;
typedef const char* PCSTR;
typedef char* PCHAR;

// Notification events (low word of lParam) and their helpers.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_ALL_EVENTS = 0x3F;
#define WSAMAKESELECTREPLY(event, error) MAKELONG(event, error)
#define WSAGETSELECTEVENT(lParam) LOWORD(lParam)
#define WSAGETSELECTERROR(lParam) HIWORD(lParam)

// ioctlsocket commands (the Linux numbers).
#ifndef FIONREAD
#define FIONREAD 0x541B
#endif
#ifndef FIONBIO
#define FIONBIO 0x5421
#endif

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Winsock error numbers.
constexpr int WSABASEERR = 10000;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSA_INVALID_PARAMETER = 87;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Function types of the three entries looked up at run time in "ws2_32.dll".
typedef int(WINAPI* LPFN_GETADDRINFO)(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
typedef int(WINAPI* LPFN_GETNAMEINFO)(const SOCKADDR* address, socklen_t length, PCHAR host, DWORD hostLength,
                                      PCHAR service, DWORD serviceLength, int flags);
typedef void(WINAPI* LPFN_FREEADDRINFO)(PADDRINFOA info);

namespace ws {

// Counted; both always succeed (WSAStartup fills the record with version 2.2).
RYNPLAT_API int WSAStartup(WORD version, LPWSADATA data);
RYNPLAT_API int WSACleanup();
// Per thread; the same value as GetLastError.
RYNPLAT_API int WSAGetLastError();
RYNPLAT_API void WSASetLastError(int error);
// The Winsock number for a Linux errno (10038 for EBADF/ENOTSOCK).
RYNPLAT_API int WSAErrorFromErrno(int err);

RYNPLAT_API SOCKET socket(int family, int type, int protocol);
RYNPLAT_API int bind(SOCKET s, const sockaddr* address, int length);
RYNPLAT_API int listen(SOCKET s, int backlog);
// The new socket is blocking and unselected; address/length may be NULL.
RYNPLAT_API SOCKET accept(SOCKET s, sockaddr* address, int* length);
RYNPLAT_API int connect(SOCKET s, const sockaddr* address, int length);
// Bytes read, 0 at an orderly close, SOCKET_ERROR with the error. MSG_PEEK
// leaves the bytes there, so a selected socket gets its next FD_READ at once.
RYNPLAT_API int recv(SOCKET s, char* buffer, int length, int flags);
// Bytes taken or SOCKET_ERROR (WSAEWOULDBLOCK when nothing fits now).
RYNPLAT_API int send(SOCKET s, const char* buffer, int length, int flags);
RYNPLAT_API int closesocket(SOCKET s);
RYNPLAT_API int shutdown(SOCKET s, int how);
RYNPLAT_API int setsockopt(SOCKET s, int level, int name, const char* value, int length);
RYNPLAT_API int getsockopt(SOCKET s, int level, int name, char* value, int* length);
RYNPLAT_API int getsockname(SOCKET s, sockaddr* address, int* length);
RYNPLAT_API int getpeername(SOCKET s, sockaddr* address, int* length);
// FIONBIO (non-zero: non-blocking) and FIONREAD (bytes readable now).
RYNPLAT_API int ioctlsocket(SOCKET s, long command, u_long* argument);
RYNPLAT_API int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// INADDR_NONE for anything but a dotted IPv4 address (and 255.255.255.255).
RYNPLAT_API in_addr_t inet_addr(const char* text);
// Dotted text in a per-thread buffer.
RYNPLAT_API char* inet_ntoa(in_addr address);
RYNPLAT_API int gethostname(char* name, int length);
// IPv4 lookup; the result lives in a per-thread record until the next call.
RYNPLAT_API hostent* gethostbyname(const char* name);
RYNPLAT_API int WINAPI getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
RYNPLAT_API int WINAPI getnameinfo(const SOCKADDR* address, socklen_t length, PCHAR host, DWORD hostLength,
                                   PCHAR service, DWORD serviceLength, int flags);
RYNPLAT_API void WINAPI freeaddrinfo(PADDRINFOA info);

}  // namespace ws

using ws::closesocket;
using ws::ioctlsocket;
using ws::WSAAsyncSelect;
using ws::WSACleanup;
using ws::WSAGetLastError;
using ws::WSASetLastError;
using ws::WSAStartup;

// A SOCKET handed to the C library would reach whatever descriptor has that
// number; these overloads make such a call a compile error.
ssize_t recv(SOCKET, void*, size_t, int) = delete;
ssize_t send(SOCKET, const void*, size_t, int) = delete;
int bind(SOCKET, const sockaddr*, socklen_t) = delete;
int listen(SOCKET, int) = delete;
int accept(SOCKET, sockaddr*, socklen_t*) = delete;
int connect(SOCKET, const sockaddr*, socklen_t) = delete;
int shutdown(SOCKET, int) = delete;
int setsockopt(SOCKET, int, int, const void*, socklen_t) = delete;
int getsockopt(SOCKET, int, int, void*, socklen_t*) = delete;
int getsockname(SOCKET, sockaddr*, socklen_t*) = delete;
int getpeername(SOCKET, sockaddr*, socklen_t*) = delete;
