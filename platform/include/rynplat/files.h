// Temporary files, file deletion, and files as kernel handles.
#pragma once

#include "rynplat/types.h"
#include "rynplat/win.h"

// Linux paths run to PATH_MAX, so buffers sized by MAX_PATH must hold them.
constexpr DWORD MAX_PATH = 4096;

// CreateFile access rights, share modes, dispositions and attributes.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

extern "C" {

// The temporary folder: $TMPDIR when set, else "/tmp", always with a trailing
// "/". Answers the length without the NUL, or the size needed (NUL included)
// when the buffer is too small, or 0 on failure.
RYNPLAT_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// Forms <path>/<first three characters of prefix><hex number>.tmp in out
// (MAX_PATH bytes). With unique 0 a free number is chosen and the file is
// created at once (exclusive, mode 0600); with a number given the name is
// only formed. Answers the number used, or 0 on failure.
RYNPLAT_API UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out);

// Removes a file (not a folder). A backslash counts as a separator.
RYNPLAT_API BOOL DeleteFileA(LPCSTR name);

// Opens or creates a file and answers a kernel handle (closed with
// CloseHandle), or INVALID_HANDLE_VALUE with the reason in GetLastError.
// access is GENERIC_READ and/or GENERIC_WRITE; share modes, security,
// flags and template are accepted and ignored (Linux has no share locks).
// Folders, FIFOs and sockets are refused (ERROR_ACCESS_DENIED), and reading
// refuses whatever is not a regular file; no open blocks. CREATE_ALWAYS and
// OPEN_ALWAYS leave ERROR_ALREADY_EXISTS when the file was there, else 0.
// Files are created with mode 0600 and are close-on-exec.
RYNPLAT_API HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// The same with a UTF-16 name, taken in the ANSI code page.
RYNPLAT_API HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// TRUE when name (taken as CreateFileW takes it) leads to the very file that
// the C runtime descriptor fd has open: the same device and inode, through
// whatever path or link. FALSE when it names no file or another one.
RYNPLAT_API BOOL IsSameFileW(int fd, LPCWSTR name);
// Writes all count bytes at the file position (looping over short writes).
// written (may be null) gets what was written, also on failure. Overlapped
// writes are not supported (ERROR_INVALID_PARAMETER).
RYNPLAT_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);

}  // extern "C"
