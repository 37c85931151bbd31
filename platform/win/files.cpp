// Temporary files, file deletion and file handles over POSIX.
#include "rynplat/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel.h"
#include "rynplat/oleauto.h"

namespace ryn::plat {

// Only separators change: "logs\a.txt" becomes "logs/a.txt". Case and drive letters stay as given,
// and name must not be null.
std::string NativePath(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Returns 0 or an errno value and leaves fd open either way, so the caller closes it on refusal.
// With reading true only a regular file passes; an open that can write may also reach a device.
int CheckOpenedFile(int fd, bool reading) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (reading && !S_ISREG(st.st_mode))) return EACCES;
  // O_NONBLOCK means nothing to a regular file: only other kinds (a device
  // opened for writing) get their blocking mode back, at two calls each.
  if (!S_ISREG(st.st_mode)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return 0;
}

}  // namespace ryn::plat

namespace {

// A random candidate number for a temporary name; never 0, which is the
// failure answer of GetTempFileNameA.
UINT CandidateNumber() {
  // Threads of one process start from the same value, as the pid is shared. Equal draws are
  // harmless, because the exclusive create in GetTempFileNameA lets only one of them win.
  static thread_local UINT fallback = static_cast<UINT>(getpid()) * 2654435761u;
  UINT n = 0;
  // GRND_NONBLOCK makes getrandom fail rather than wait for the kernel's pool to fill. The
  // fallback then steps by one per draw, and since the multiplier is odd, different counter values
  // give different numbers.
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) n = ++fallback * 2654435761u;
  return n == 0 ? 1 : n;
}

// Folder "/tmp", prefix "report" and number 255 give "/tmp/repFF.tmp": at most three prefix
// characters are used, and a null prefix adds none. The caller's out must hold MAX_PATH bytes,
// since no buffer size is passed in.
bool FormName(const std::string& folder, const char* prefix, UINT number, char* out) {
  std::string name = folder;
  if (name.empty()) name = ".";
  if (name.back() != '/') name += '/';
  for (int i = 0; i < 3 && prefix && prefix[i]; ++i) name += prefix[i];
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", number);
  name += hex;
  name += ".tmp";
  // The extra one is the terminating null. A name that is too long leaves out untouched.
  if (name.size() + 1 > MAX_PATH) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

// A file opened by CreateFile; the table's reference keeps the descriptor,
// so a write racing a CloseHandle still reaches this file and no other.
class FileObject final : public ryn::plat::KernelObject {
 public:
  // Takes over fd, which the destructor closes when the last reference goes.
  explicit FileObject(int fd) : fd_(fd) {}
  ~FileObject() override { ::close(fd_); }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// ENOENT depends on creating: when the open could have made the file, the folder is reported as
// missing, otherwise the file itself. Codes without a case of their own end as access denied.
DWORD FileError(int error, bool creating) {
  switch (error) {
    case ENOENT:
      return creating ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_ACCESS_DENIED;  // EACCES, EPERM, EISDIR, EROFS, ENXIO, ...
  }
}

// The 0600 mode counts only when flags contain O_CREAT; other opens ignore it.
int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Does the work of both CreateFileA and CreateFileW, with the name already in the ANSI code page.
// The reason for a failure is left in GetLastError.
HANDLE OpenFileHandle(const char* name, DWORD access, DWORD disposition) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Only these two access bits are looked at; with neither set the file is opened read-only.
  const bool reading = (access & GENERIC_READ) != 0;
  const bool writing = (access & GENERIC_WRITE) != 0;
  // O_NONBLOCK keeps a FIFO from hanging the open; it is dropped below.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
  // Used only to pick the error code for a failed open.
  const bool creating = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  const std::string path = ryn::plat::NativePath(name);
  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      fd = OpenRetrying(path, flags | O_CREAT | O_EXCL);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      // Exclusive first, so that the answer knows whether the file was there.
      fd = OpenRetrying(path, flags | O_CREAT | O_EXCL);
      // Only EEXIST leads to the second open; other errors go straight to the report below.
      // CREATE_ALWAYS empties the old file, OPEN_ALWAYS keeps its contents.
      if (fd < 0 && errno == EEXIST) {
        existed = true;
        fd = OpenRetrying(path, flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
      }
      break;
    }
    case OPEN_EXISTING:
      fd = OpenRetrying(path, flags);
      break;
    case TRUNCATE_EXISTING:
      // Truncating changes the file, so it is refused without GENERIC_WRITE before anything is
      // opened.
      if (!writing) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      fd = OpenRetrying(path, flags | O_TRUNC);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    SetLastError(FileError(errno, creating));
    return INVALID_HANDLE_VALUE;
  }
  if (ryn::plat::CheckOpenedFile(fd, !writing) != 0) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h;
  try {
    h = ryn::plat::InsertHandle(std::make_shared<FileObject>(fd));
  } catch (...) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Set on success too: after CREATE_ALWAYS or OPEN_ALWAYS, ERROR_ALREADY_EXISTS beside a valid
  // handle is how the caller learns that the file was there before.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// A UTF-16 file name in the ANSI code page, as CreateFileW takes it; false
// (with the reason in GetLastError) when it is too long or does not convert.
bool NarrowName(LPCWSTR name, std::string& narrow) {
  size_t length = 0;
  while (name[length]) ++length;
  // Counts UTF-16 units, not bytes, and keeps the cast to int below in range.
  if (length > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int n = static_cast<int>(length);
  // The first call only measures, the second fills. The length leaves out the terminating null, so
  // bytes is the text alone and std::string adds its own end.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, name, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  narrow.assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, name, n, narrow.data(), bytes, nullptr, nullptr);
  return true;
}

}  // namespace

extern "C" {

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  const char* env = std::getenv("TMPDIR");
  std::string path = (env && *env) ? env : "/tmp";
  if (path.back() != '/') path += '/';
  // Two return values share one number: with "/tmp/" needed is 6, so a null or short buffer gets 6
  // (null included) and a successful copy returns 5.
  const DWORD needed = static_cast<DWORD>(path.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  std::memcpy(buffer, path.c_str(), needed);
  return needed - 1;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
  if (!path || !out) return 0;
  const std::string folder = ryn::plat::NativePath(path);
  // A number chosen by the caller only forms the name; no file is created or checked for.
  if (unique != 0) return FormName(folder, prefix, unique, out) ? unique : 0;
  // The exclusive create makes the name ours; a taken name only means another
  // draw. Any other failure (no folder, no permission) ends the search.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const UINT number = CandidateNumber();
    if (!FormName(folder, prefix, number, out)) return 0;
    // Success leaves an empty file, closed again, that only the owner can read or write. It holds
    // the name until the caller opens it.
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return number;
    }
    // An interrupted open also uses up one of the 1000 attempts.
    if (errno != EEXIST && errno != EINTR) break;
  }
  // Clears the last name tried, which was never ours.
  out[0] = 0;
  return 0;
}

BOOL DeleteFileA(LPCSTR name) {
  if (!name || !*name) return FALSE;
  return ::unlink(ryn::plat::NativePath(name).c_str()) == 0 ? TRUE : FALSE;
}

// Share mode, security attributes, flags and template are ignored.
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
  return OpenFileHandle(name, access, disposition);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
  // The null name makes the shared code report ERROR_PATH_NOT_FOUND.
  if (!name || !*name) return OpenFileHandle(nullptr, access, disposition);
  std::string narrow;
  if (!NarrowName(name, narrow)) return INVALID_HANDLE_VALUE;
  return OpenFileHandle(narrow.c_str(), access, disposition);
}

// Compares device and inode, not names, so a hard link or a symbolic link to the open file counts
// as the same file.
BOOL IsSameFileW(int fd, LPCWSTR name) {
  if (fd < 0 || !name || !*name) return FALSE;
  std::string narrow;
  if (!NarrowName(name, narrow)) return FALSE;
  struct stat open, named;
  if (::fstat(fd, &open) != 0 || ::stat(ryn::plat::NativePath(narrow.c_str()).c_str(), &named) != 0) return FALSE;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  if (overlapped || (!data && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto object = ryn::plat::LookupHandleAs<FileObject>(file);
  BOOL pipeResult;
  // A handle that is no file may be a pipe. True from WritePipe means it dealt with the call, and
  // pipeResult is then the answer.
  if (!object && ryn::plat::WritePipe(file, data, count, written, &pipeResult)) return pipeResult;
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < count) {
    const ssize_t n = ::write(object->Fd(), p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Bytes written before the failure are still reported, so the caller knows how far the data
      // got.
      if (written) *written = done;
      SetLastError(n < 0 ? FileError(errno, false) : ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

}  // extern "C"
