// Addresses and names: the dotted-address calls, the host name and the
// resolver calls with Winsock error numbers, and the entries of the built-in
// "ws2_32.dll" module that the component looks up at run time.
#include "sockets.h"

#include <cerrno>
#include <cstring>

namespace {

int AddrInfoError(int e) {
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
    // The reason is in errno here, so the function must run right after the failed lookup, before
    // another call changes errno.
    case EAI_SYSTEM: return ws::WSAErrorFromErrno(errno);
    // EAI_NONAME lands here, as does any code without a case of its own.
    default: return WSAHOST_NOT_FOUND;
  }
}

}  // namespace

namespace ryn::plat {

// Returns the ws wrappers, not libc's functions, so looked-up calls also get Winsock error
// numbers. The match is exact, case included, and name must not be null.
FARPROC Ws2ProcAddress(const char* name) {
  if (std::strcmp(name, "getaddrinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::getaddrinfo));
  if (std::strcmp(name, "getnameinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::getnameinfo));
  if (std::strcmp(name, "freeaddrinfo") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ws::freeaddrinfo));
  return nullptr;
}

}  // namespace ryn::plat

using namespace ryn::plat;

namespace ws {

RYNPLAT_API in_addr_t inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  return ::inet_addr(text);
}

RYNPLAT_API char* inet_ntoa(in_addr address) {
  // One buffer per thread: the result needs no freeing and lasts until the same thread's next
  // call.
  thread_local char buffer[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

RYNPLAT_API int gethostname(char* name, int length) {
  if (!name || length <= 0) return Fail(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(length)) != 0) return FailErrno(errno);
  name[length - 1] = 0;
  return 0;
}

RYNPLAT_API hostent* gethostbyname(const char* name) {
  thread_local hostent result;
  thread_local char buffer[8192];
  hostent* out = nullptr;
  int herr = 0;
  // The result points into the two thread_local objects, so this thread's next lookup overwrites
  // it. A null name leaves herr at 0 and so ends as WSAHOST_NOT_FOUND.
  if (!name || ::gethostbyname_r(name, &result, buffer, sizeof buffer, &out, &herr) != 0 || !out) {
    SetLastError(herr == TRY_AGAIN ? WSATRY_AGAIN : herr == NO_RECOVERY ? WSANO_RECOVERY
                 : herr == NO_DATA ? WSANO_DATA : WSAHOST_NOT_FOUND);
    return nullptr;
  }
  return out;
}

RYNPLAT_API int WINAPI getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
  int e = AddrInfoError(::getaddrinfo(node, service, hints, result));
  // Set on success too, which clears an older error; the same code is also the return value.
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
