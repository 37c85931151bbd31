// The C-runtime file calls with their Windows flag values. Descriptors are
// ordinary Linux descriptors, always close-on-exec. A backslash in a path
// counts as a separator.
#pragma once

#include "rynplat/crt_string.h"
#include "rynplat/types.h"

constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_CREAT = 0x0100;
constexpr int _O_TRUNC = 0x0200;
constexpr int _O_EXCL = 0x0400;
constexpr int _O_TEXT = 0x4000;  // no newline translation here: same as binary
constexpr int _O_BINARY = 0x8000;

constexpr int _S_IREAD = 0x0100;   // owner read
constexpr int _S_IWRITE = 0x0080;  // owner write

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

extern "C" {

// Opens a file; pmode (_S_IREAD | _S_IWRITE) applies when the file is
// created. Opening read-only refuses anything but a regular file (a folder or
// a FIFO), and no open blocks on a FIFO. Answers the descriptor or -1.
RYNPLAT_API int _open(const char* name, int flags, ...);
// Reads up to count bytes; 0 at the end, -1 on error.
RYNPLAT_API int _read(int fd, void* buffer, unsigned int count);
// Writes all count bytes (looping over short writes); count or -1.
RYNPLAT_API int _write(int fd, const void* buffer, unsigned int count);
RYNPLAT_API int _close(int fd);
// 32-bit seek: -1 when the new position does not fit.
RYNPLAT_API LONG _lseek(int fd, LONG offset, int origin);
RYNPLAT_API LONGLONG _lseeki64(int fd, LONGLONG offset, int origin);
RYNPLAT_API int _unlink(const char* name);

}  // extern "C"
