// Temporary files and file deletion over POSIX.
#include "rynplat/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string NativePath(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A random candidate number for a temporary name; never 0, which is the
// failure answer of GetTempFileNameA.
UINT CandidateNumber() {
  static thread_local UINT fallback = static_cast<UINT>(getpid()) * 2654435761u;
  UINT n = 0;
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) n = ++fallback * 2654435761u;
  return n == 0 ? 1 : n;
}

bool FormName(const std::string& folder, const char* prefix, UINT number, char* out) {
  std::string name = folder;
  if (name.empty()) name = ".";
  if (name.back() != '/') name += '/';
  for (int i = 0; i < 3 && prefix && prefix[i]; ++i) name += prefix[i];
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", number);
  name += hex;
  name += ".tmp";
  if (name.size() + 1 > MAX_PATH) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

extern "C" {

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  const char* env = std::getenv("TMPDIR");
  std::string path = (env && *env) ? env : "/tmp";
  if (path.back() != '/') path += '/';
  const DWORD needed = static_cast<DWORD>(path.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  std::memcpy(buffer, path.c_str(), needed);
  return needed - 1;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
  if (!path || !out) return 0;
  const std::string folder = NativePath(path);
  if (unique != 0) return FormName(folder, prefix, unique, out) ? unique : 0;
  // The exclusive create makes the name ours; a taken name only means another
  // draw. Any other failure (no folder, no permission) ends the search.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const UINT number = CandidateNumber();
    if (!FormName(folder, prefix, number, out)) return 0;
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return number;
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  out[0] = 0;
  return 0;
}

BOOL DeleteFileA(LPCSTR name) {
  if (!name || !*name) return FALSE;
  return ::unlink(NativePath(name).c_str()) == 0 ? TRUE : FALSE;
}

}  // extern "C"
