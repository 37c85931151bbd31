// Folder enumeration, file attributes and file times.
#pragma once

#include "rynplat/files.h"
#include "rynplat/types.h"
#include "rynplat/win.h"

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 to 12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

extern "C" {

// Enumerates the folder named by pattern up to its last separator ("\" or
// "/"); the last part is matched against each entry name with "*" and "?".
// Every entry counts, "." and ".." included, in the order the file system
// gives them. Links are followed for attributes, size and times (a broken
// link is described as the link itself). Names are decoded in the ANSI code
// page. INVALID_HANDLE_VALUE with ERROR_PATH_NOT_FOUND when the folder cannot
// be opened, ERROR_FILE_NOT_FOUND when nothing matches.
RYNPLAT_API HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
// The next matching entry; FALSE with ERROR_NO_MORE_FILES at the end.
RYNPLAT_API BOOL WINAPI FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
RYNPLAT_API BOOL WINAPI FindClose(HANDLE find);
// FILE_ATTRIBUTE_DIRECTORY for a folder (links followed), FILE_ATTRIBUTE_NORMAL
// or FILE_ATTRIBUTE_READONLY otherwise; INVALID_FILE_ATTRIBUTES when the name
// leads nowhere. The name is taken in the ANSI code page.
RYNPLAT_API DWORD WINAPI GetFileAttributesW(LPCWSTR name);
// The UTC calendar parts of a file time; FALSE for times beyond year 30827.
RYNPLAT_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* parts);

}  // extern "C"
