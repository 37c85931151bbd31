// C-runtime file calls with Windows flag values over POSIX descriptors.
#include "rynplat/crt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <string>

#include "kernel.h"

extern "C" {

// Each Windows flag is mapped by hand to its POSIX counterpart, so a flag bit not tested below has
// no effect. Failures return -1 with the reason in errno.
int _open(const char* name, int flags, ...) {
  if (!name || !*name) {
    errno = ENOENT;
    return -1;
  }
  int mode = 0;
  // The caller passes the third argument only with _O_CREAT; reading it without one would be
  // undefined.
  if (flags & _O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang the open
  switch (flags & 3) {
    case _O_WRONLY:
      oflags |= O_WRONLY;
      break;
    case _O_RDWR:
      oflags |= O_RDWR;
      break;
    case _O_RDONLY:
      oflags |= O_RDONLY;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if (flags & _O_APPEND) oflags |= O_APPEND;
  if (flags & _O_CREAT) oflags |= O_CREAT;
  if (flags & _O_TRUNC) oflags |= O_TRUNC;
  if (flags & _O_EXCL) oflags |= O_EXCL;
  // Only owner bits are ever set, so a new file gives group and others nothing.
  mode_t perm = 0;
  if (mode & _S_IREAD) perm |= S_IRUSR;
  if (mode & _S_IWRITE) perm |= S_IWUSR;

  int fd;
  do {
    fd = ::open(ryn::plat::NativePath(name).c_str(), oflags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;

  // A folder opens and a FIFO would block on Linux; Windows refuses both.
  if (const int refused = ryn::plat::CheckOpenedFile(fd, (flags & 3) == _O_RDONLY)) {
    ::close(fd);
    // Set after the close, which may itself change errno.
    errno = refused;
    return -1;
  }
  return fd;
}

int _read(int fd, void* buffer, unsigned int count) {
  // Keeps the result within int; a larger request just becomes a short read.
  if (count > INT_MAX) count = INT_MAX;
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Loops until the whole buffer is out, so callers never see a short write. On -1, part of the data
// may already be written.
int _write(int fd, const void* buffer, unsigned int count) {
  if (count > INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  unsigned int done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this, a write that takes nothing would loop for ever.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<unsigned int>(n);
  }
  return static_cast<int>(done);
}

// Not repeated on EINTR: Linux has already released the number, and another thread may own it by
// then.
int _close(int fd) { return ::close(fd); }

LONG _lseek(int fd, LONG offset, int origin) {
  const off_t current = ::lseek(fd, 0, SEEK_CUR);
  if (current < 0) return -1;
  const off_t pos = ::lseek(fd, offset, origin);
  if (pos < 0) return -1;
  // The largest reportable position is 2147483647: a seek to 3000000000 is undone and fails.
  if (pos > INT32_MAX) {
    ::lseek(fd, current, SEEK_SET);  // a position the caller cannot be told is not taken
    errno = EINVAL;
    return -1;
  }
  return static_cast<LONG>(pos);
}

LONGLONG _lseeki64(int fd, LONGLONG offset, int origin) { return ::lseek(fd, offset, origin); }

int _unlink(const char* name) {
  if (!name) {
    errno = ENOENT;
    return -1;
  }
  return ::unlink(ryn::plat::NativePath(name).c_str());
}

}  // extern "C"
