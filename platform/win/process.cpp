// Anonymous pipes and child processes over POSIX: pipe2, posix_spawn, pidfd.
#include "kernel.h"
#include "rynplat/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
// This header lacks the C linkage block in some C libraries.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ryn::plat {
namespace {

// One end of an anonymous pipe.
class PipeEnd final : public KernelObject {
 public:
  PipeEnd(int fd, bool reading) : fd_(fd), reading_(reading) {}
  ~PipeEnd() override {
    ::close(fd_);
    if (readyFd_ >= 0) ::close(readyFd_);
  }

  bool IsSignaledLocked() override {
    pollfd p{fd_, static_cast<short>(reading_ ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  // A read end turns readable by itself. A write end has no descriptor that
  // turns readable when it becomes writable, so it gets an epoll instance
  // that watches it for room: the epoll descriptor is readable exactly then.
  int WaitFd() override {
    if (reading_) return fd_;
    std::call_once(readyOnce_, [this] {
      const int e = ::epoll_create1(EPOLL_CLOEXEC);
      if (e < 0) return;
      epoll_event ev{};
      ev.events = EPOLLOUT;
      if (::epoll_ctl(e, EPOLL_CTL_ADD, fd_, &ev) != 0) {
        ::close(e);
        return;
      }
      readyFd_ = e;
    });
    return readyFd_;
  }

  int Fd() const { return fd_; }
  bool Reading() const { return reading_; }
  std::atomic<bool> NoWait{false};

 private:
  int fd_;
  bool reading_;
  std::once_flag readyOnce_;
  int readyFd_ = -1;
};

// A child started by CreateProcessA. It stays unreaped (a zombie once it has
// ended) while any handle to it is open, so its process id and group id stay
// reserved and a group kill can reach no stranger.
class ProcessObject final : public KernelObject {
 public:
  ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  ~ProcessObject() override {
    if (ended_) {
      if (!lost_) {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
      }
      ::close(pidfd_);
      return;
    }
    // Still running: reaped when it ends, by a thread of its own.
    const int pidfd = pidfd_;
    try {
      std::thread([pidfd] {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(pidfd);
      }).detach();
    } catch (...) {
      ::close(pidfd);  // no thread: the zombie stays until the server ends
    }
  }

  bool IsSignaledLocked() override {
    CheckLocked();
    return ended_;
  }
  int WaitFd() override { return pidfd_; }

  // Looks, without reaping, whether the child has ended. Under WaitLock().
  void CheckLocked() {
    if (ended_) return;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return;  // still running
      ended_ = true;
      if (info.si_code == CLD_EXITED)
        exitCode_ = static_cast<DWORD>(info.si_status);
      else
        exitCode_ = terminated_ ? terminateCode_ : 128u + static_cast<DWORD>(info.si_status);
    } else if (errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored, or a foreign wait): ended,
      // its status unknown, and its number may already belong to another.
      ended_ = true;
      lost_ = true;
      exitCode_ = terminated_ ? terminateCode_ : 0;
    }
  }

  BOOL TerminateLocked(UINT code) {
    CheckLocked();
    if (!ended_) {
      terminated_ = true;
      terminateCode_ = code;
    }
    if (lost_) return TRUE;
    // The leader is alive or a zombie, so its group id is still ours.
    if (::kill(-pid_, SIGKILL) != 0) ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    return TRUE;
  }

  DWORD ExitCodeLocked() {
    CheckLocked();
    return ended_ ? exitCode_ : STILL_ACTIVE;
  }

 private:
  pid_t pid_;
  int pidfd_;
  bool ended_ = false;
  bool lost_ = false;
  bool terminated_ = false;
  UINT terminateCode_ = 0;
  DWORD exitCode_ = STILL_ACTIVE;
};

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case E2BIG:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A descriptor at 3 or above: the child's 0, 1 and 2 are made by dup2 from
// the parent's descriptors, which must not be 0, 1 or 2 themselves.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The words of a command line (see win.h).
std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string word;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') ++n, ++p;
        if (*p == '"') {
          word.append(n / 2, '\\');
          if (n % 2) {
            word += '"';
            ++p;
          }
          // An even run leaves the quote to group below.
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
        ++p;
        continue;
      }
      word += *p++;
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to run for the first word; 0 or the errno of the failure.
int FindProgram(const std::string& word, std::string* program) {
  std::string path = word;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) return ENOENT;
  if (path.find('/') != std::string::npos) {
    *program = path;
    return 0;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
  int failure = ENOENT;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would name the current folder.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + path;
    if (IsExecutableFile(candidate)) {
      *program = candidate;
      return 0;
    }
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
  }
  return failure;
}

// Adds the action that gives the child descriptor `target`: the pipe behind
// `handle`, or /dev/null when none is given.
DWORD AddStandardHandle(posix_spawn_file_actions_t* actions, HANDLE handle, int target,
                        std::vector<std::shared_ptr<PipeEnd>>* keep) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    const int mode = target == 0 ? O_RDONLY : O_WRONLY;
    return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", mode, 0) == 0 ? 0
                                                                                           : ERROR_NOT_ENOUGH_MEMORY;
  }
  auto pipe = LookupHandleAs<PipeEnd>(handle);
  if (!pipe) return ERROR_INVALID_HANDLE;
  keep->push_back(pipe);
  return ::posix_spawn_file_actions_adddup2(actions, pipe->Fd(), target) == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

// Called by WriteFile for handles that are not files: false when `h` is no
// pipe either; otherwise the write is done and *result is WriteFile's answer.
bool WritePipe(HANDLE h, const void* data, DWORD count, DWORD* written, BOOL* result) {
  auto pipe = LookupHandleAs<PipeEnd>(h);
  if (!pipe) return false;
  if (pipe->Reading()) {
    *result = Fail(ERROR_ACCESS_DENIED);
    return true;
  }
  // A write without a reader raises SIGPIPE for the writing thread: blocked
  // here, and taken back when this write caused it, so it never reaches the
  // process's handler.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  DWORD error = 0;
  while (done < count) {
    const ssize_t n = ::write(pipe->Fd(), p + done, count - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // non-blocking: what fitted is written
    error = n < 0 && errno == EPIPE ? ERROR_BROKEN_PIPE : ERROR_WRITE_FAULT;
    if (error == ERROR_BROKEN_PIPE && !alreadyPending) {
      const timespec none{0, 0};
      sigtimedwait(&pipeSignal, nullptr, &none);
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written) *written = done;
  *result = error ? Fail(error) : TRUE;
  return true;
}

}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API BOOL WINAPI CreatePipe(LPHANDLE readEnd, LPHANDLE writeEnd, LPSECURITY_ATTRIBUTES, DWORD) {
  if (!readEnd || !writeEnd) return Fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrorFromErrno(errno));
  const int r = AboveStandard(fds[0]);
  const int w = AboveStandard(fds[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return Fail(ERROR_TOO_MANY_OPEN_FILES);
  }
  std::shared_ptr<PipeEnd> reader, writer;
  try {
    reader = std::make_shared<PipeEnd>(r, true);
  } catch (...) {
    ::close(r);
    ::close(w);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  try {
    writer = std::make_shared<PipeEnd>(w, false);
  } catch (...) {
    ::close(w);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *readEnd = InsertHandle(std::move(reader));
  *writeEnd = InsertHandle(std::move(writer));
  return TRUE;
}

RYNPLAT_API BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                                LPDWORD collectDataTimeout) {
  auto end = LookupHandleAs<PipeEnd>(pipe);
  if (!end) return Fail(ERROR_INVALID_HANDLE);
  if (maxCollectionCount || collectDataTimeout) return Fail(ERROR_INVALID_PARAMETER);
  if (!mode) return TRUE;
  const bool noWait = (*mode & PIPE_NOWAIT) != 0;
  const int flags = ::fcntl(end->Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(end->Fd(), F_SETFL, noWait ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
    return Fail(ErrorFromErrno(errno));
  end->NoWait = noWait;
  return TRUE;
}

RYNPLAT_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  if (overlapped || (!buffer && count > 0)) return Fail(ERROR_INVALID_PARAMETER);
  auto pipe = LookupHandleAs<PipeEnd>(file);
  if (!pipe) return Fail(ERROR_INVALID_HANDLE);
  if (!pipe->Reading()) return Fail(ERROR_ACCESS_DENIED);
  if (count == 0) return TRUE;
  for (;;) {
    const ssize_t n = ::read(pipe->Fd(), buffer, count);
    if (n > 0) {
      if (read) *read = static_cast<DWORD>(n);
      return TRUE;
    }
    if (n == 0) return Fail(ERROR_BROKEN_PIPE);
    if (errno == EINTR) continue;
    return Fail(errno == EAGAIN ? ERROR_NO_DATA : ERROR_READ_FAULT);
  }
}

RYNPLAT_API BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read,
                                      LPDWORD totalAvailable, LPDWORD leftThisMessage) {
  if (read) *read = 0;
  if (leftThisMessage) *leftThisMessage = 0;
  if (buffer && size > 0) return Fail(ERROR_NOT_SUPPORTED);
  auto end = LookupHandleAs<PipeEnd>(pipe);
  if (!end) return Fail(ERROR_INVALID_HANDLE);
  int waiting = 0;
  if (::ioctl(end->Fd(), FIONREAD, &waiting) != 0) return Fail(ErrorFromErrno(errno));
  if (totalAvailable) *totalAvailable = static_cast<DWORD>(waiting);
  return TRUE;
}

RYNPLAT_API BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                                       LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID environment,
                                       LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                                       LPPROCESS_INFORMATION processInformation) {
  if (applicationName || currentDirectory) return Fail(ERROR_NOT_SUPPORTED);
  if (!commandLine || !startupInfo || !processInformation) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> words;
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  try {
    words = SplitCommandLine(commandLine);
    if (words.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    if (const int error = FindProgram(words[0], &program)) return Fail(ErrorFromErrno(error));
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (environment) {
      for (char* p = static_cast<char*>(environment); *p; p += std::strlen(p) + 1) envp.push_back(p);
      envp.push_back(nullptr);
    }
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::vector<std::shared_ptr<PipeEnd>> keep;  // the pipes stay open until the child has its copies
  const bool given = (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  DWORD error = 0;
  try {
    error = AddStandardHandle(&actions, given ? startupInfo->hStdInput : nullptr, 0, &keep);
    if (!error) error = AddStandardHandle(&actions, given ? startupInfo->hStdOutput : nullptr, 1, &keep);
    if (!error) error = AddStandardHandle(&actions, given ? startupInfo->hStdError : nullptr, 2, &keep);
  } catch (...) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!error && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) error = ERROR_NOT_ENOUGH_MEMORY;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // sigfillset leaves out the two signals that the C library keeps for its
  // threads (32 and 33), and the child's start would then set them to be
  // ignored, which a program survives into. Asked for by number, they go
  // back to their default too.
  for (unsigned sig : {32u, 33u}) {
    constexpr unsigned bits = 8 * sizeof all.__val[0];
    all.__val[(sig - 1) / bits] |= 1ul << ((sig - 1) % bits);
  }
  if (!error && (::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF) != 0 ||
                 ::posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
                 ::posix_spawnattr_setsigdefault(&attributes, &all) != 0))
    error = ERROR_INVALID_PARAMETER;
  pid_t pid = 0;
  if (!error) {
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                 environment ? envp.data() : environ);
    if (rc != 0) error = ErrorFromErrno(rc);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error) return Fail(error);

  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Started, but it could not be watched: ended again at once.
    const int cause = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrorFromErrno(cause));
  }
  HANDLE h;
  try {
    h = InsertHandle(std::make_shared<ProcessObject>(pid, pidfd));
  } catch (...) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  processInformation->hProcess = h;
  processInformation->hThread = nullptr;
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = 0;
  return TRUE;
}

RYNPLAT_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode) {
  auto p = LookupHandleAs<ProcessObject>(process);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard g(WaitLock());
  return p->TerminateLocked(exitCode);
}

RYNPLAT_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto p = LookupHandleAs<ProcessObject>(process);
  if (!p || !exitCode) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard g(WaitLock());
  *exitCode = p->ExitCodeLocked();
  return TRUE;
}

RYNPLAT_API LPSTR WINAPI GetEnvironmentStringsA() {
  size_t size = 1;
  for (char** e = environ; e && *e; ++e) size += std::strlen(*e) + 1;
  char* block = static_cast<char*>(std::malloc(size));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char* p = block;
  for (char** e = environ; e && *e; ++e) {
    const size_t n = std::strlen(*e) + 1;
    std::memcpy(p, *e, n);
    p += n;
  }
  *p = 0;
  return block;
}

RYNPLAT_API BOOL WINAPI FreeEnvironmentStringsA(LPSTR block) {
  std::free(block);
  return TRUE;
}

}  // extern "C"
