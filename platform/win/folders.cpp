// Folder enumeration, file attributes and file times over POSIX.
#include "rynplat/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel.h"
#include "rynplat/oleauto.h"

namespace {

// Added to a Unix time, this gives seconds since 1601, where FILETIME starts.
constexpr uint64_t kEpochOffsetSeconds = 11644473600ull;  // 1601-01-01 to 1970-01-01
// One FILETIME tick is 100 ns.
constexpr uint64_t kTicksPerSecond = 10000000ull;

// A UTF-16 name in the ANSI code page with "\" turned into "/"; false when it
// does not convert.
bool NativeName(LPCWSTR name, std::string& out) {
  if (!name) return false;
  int length = 0;
  while (name[length]) ++length;
  // An empty name converts to an empty string and counts as success; callers that need a name test
  // for that themselves.
  if (length == 0) {
    out.clear();
    return true;
  }
  const int bytes = WideCharToMultiByte(CP_ACP, 0, name, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out.assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, name, length, out.data(), bytes, nullptr, nullptr);
  for (char& c : out)
    if (c == '\\') c = '/';
  return true;
}

// "*" any run of bytes, "?" one byte; everything else matches itself.
bool Matches(const char* pattern, const char* name) {
  // These two remember the last "*" and where in name its run currently ends, which is all the
  // backtracking needed: an earlier "*" never has to be tried again.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star) {
      // Mismatch after a "*": let it take one more byte and retry. With "*ab" and "aab", the
      // second "a" fails against "b", so the star takes the first "a" and "ab" then matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Trailing stars match nothing, so "a*" accepts "a"; any other pattern left over is a mismatch.
  return *pattern == 0;
}

FILETIME ToFileTime(const struct timespec& t) {
  const int64_t seconds = static_cast<int64_t>(t.tv_sec) + static_cast<int64_t>(kEpochOffsetSeconds);
  // Times before 1601 become 0 instead of wrapping. Unix time 0 gives 116444736000000000 ticks,
  // split below into a low and a high half.
  const uint64_t ticks = seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * kTicksPerSecond + t.tv_nsec / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

class FindObject final : public ryn::plat::KernelObject {
 public:
  // Owns dir from here on; the destructor closes it.
  FindObject(DIR* dir, std::string pattern) : dir_(dir), pattern_(std::move(pattern)) {}
  ~FindObject() override { ::closedir(dir_); }

  // The next matching entry into data; false at the end.
  bool Next(WIN32_FIND_DATAW* data) {
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir_);
      if (!entry) return false;
      if (!Matches(pattern_.c_str(), entry->d_name)) continue;
      struct stat st;
      // The first call follows a symbolic link and describes its target. The second describes the
      // link itself, so a dangling link is still listed.
      if (::fstatat(::dirfd(dir_), entry->d_name, &st, 0) != 0 &&
          ::fstatat(::dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // gone since it was read
      // A name that does not convert or does not fit is skipped, and the search goes on.
      if (Describe(entry->d_name, st, data)) return true;
    }
  }

 private:
  static bool Describe(const char* name, const struct stat& st, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof *data);
    // One place is held back for the null written below, since the conversion adds none when given
    // a length.
    const int n = MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(std::strlen(name)), data->cFileName,
                                      static_cast<int>(MAX_PATH - 1));
    if (n <= 0) return false;
    data->cFileName[n] = 0;
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Folders report size 0, whatever the file system gives for them.
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // This is the time of the last status change; struct stat carries no birth time.
    data->ftCreationTime = ToFileTime(st.st_ctim);
    data->ftLastAccessTime = ToFileTime(st.st_atim);
    data->ftLastWriteTime = ToFileTime(st.st_mtim);
    return true;
  }

  DIR* dir_;
  std::string pattern_;
};

}  // namespace

extern "C" {

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  std::string path;
  if (!data || !NativeName(pattern, path) || path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t cut = path.rfind('/');
  std::string folder = cut == std::string::npos ? "." : path.substr(0, cut);
  if (folder.empty()) folder = "/";
  std::string match = cut == std::string::npos ? path : path.substr(cut + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    // When fdopendir fails the descriptor is still ours to close; on success it belongs to dir.
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<FindObject> find;
  try {
    find = std::make_shared<FindObject>(dir, std::move(match));
  } catch (...) {
    ::closedir(dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // The first match is read before a handle exists, so a search that finds nothing leaves none to
  // close. Returning drops find, which closes the folder.
  if (!find->Next(data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h;
  try {
    h = ryn::plat::InsertHandle(find);
  } catch (...) {
    // No closedir here: find already owns the folder and closes it on return.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WINAPI FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  const auto object = ryn::plat::LookupHandleAs<FindObject>(find);
  if (!object || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->Next(data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE find) {
  // Looked up by type first, so that the handle of an event or a file is refused and stays open.
  if (!ryn::plat::LookupHandleAs<FindObject>(find) || !ryn::plat::RemoveHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
  std::string path;
  struct stat st;
  if (!NativeName(name, path) || path.empty() || ::stat(path.c_str(), &st) != 0) {
    // Every failure gets this one code, a name that does not convert as well as a missing file.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Only the owner's write bit decides; who is calling plays no part.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* parts) {
  if (!time || !parts) return FALSE;
  const uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
  // Values with the top bit set are refused. What remains ends near the year 30828, which still
  // fits wYear.
  if (ticks >= 0x8000000000000000ull) return FALSE;
  const uint64_t seconds = ticks / kTicksPerSecond;
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const uint64_t rest = seconds % 86400;
  // Civil date from a day count, counted from 0000-03-01 so that leap days
  // fall at the end of each year.
  const int64_t z = days + 584694;  // 1601-01-01 as days since 0000-03-01
  // The calendar repeats every 400 years, or 146097 days. Unix time 0 is day 134774, so z is
  // 719468, era 4 and doe 135080.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out so that dividing by 365 gives whole years: (135080 - 92 + 3 - 0) / 365
  // is 369. That leaves doy 306, counted from 1 March.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, each five months have 153 days, which turns doy into a month without a table.
  // For 306, mp is 10 and day is 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // March is 0 in mp, so 10 means January. January and February belong to the next calendar year,
  // hence the 1 added below: 369 + 1600 + 1 is 1970.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  parts->wYear = static_cast<WORD>(year);
  parts->wMonth = static_cast<WORD>(month);
  parts->wDay = static_cast<WORD>(day);
  parts->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  parts->wHour = static_cast<WORD>(rest / 3600);
  parts->wMinute = static_cast<WORD>(rest / 60 % 60);
  parts->wSecond = static_cast<WORD>(rest % 60);
  parts->wMilliseconds = static_cast<WORD>(ticks / 10000 % 1000);
  return TRUE;
}

}  // extern "C"
