// Pipes and child processes: argument splitting without a shell, what a
// child inherits, start failures, waits, group kills and reaping.
#include "rynplat/files.h"
#include "rynplat/win.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Child {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE inWrite = INVALID_HANDLE_VALUE;  // the child's standard input
  HANDLE outRead = INVALID_HANDLE_VALUE;  // the child's standard output
  DWORD error = 0;                        // GetLastError of a failed start

  ~Child() {
    if (process) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    CloseIn();
    if (outRead != INVALID_HANDLE_VALUE) CloseHandle(outRead);
  }
  void CloseIn() {
    if (inWrite != INVALID_HANDLE_VALUE) CloseHandle(inWrite);
    inWrite = INVALID_HANDLE_VALUE;
  }
  // Everything the child writes until it closes its output.
  std::string ReadAll() {
    std::string all;
    char piece[4096];
    DWORD n = 0;
    for (int i = 0; i < 100000 && ReadFile(outRead, piece, sizeof piece, &n, nullptr); ++i) all.append(piece, n);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    return all;
  }
  DWORD ExitCode() {
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }
};

// Starts `line` with pipes on 0 and 1 (the parent's ends closed after the
// start, as a caller must) and the given environment block.
void Start(Child& c, std::string line, const char* environment = nullptr) {
  HANDLE inRead, outWrite;
  ASSERT_TRUE(CreatePipe(&inRead, &c.inWrite, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&c.outRead, &outWrite, nullptr, 0));
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                     const_cast<char*>(environment), nullptr, &si, &pi)) {
    c.process = pi.hProcess;
    c.pid = pi.dwProcessId;
    EXPECT_EQ(pi.hThread, nullptr);
  } else {
    c.error = GetLastError();
  }
  CloseHandle(inRead);
  CloseHandle(outWrite);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ProcessGone(DWORD pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Bounded wait for a process to disappear entirely (ended and reaped).
bool WaitGone(DWORD pid) {
  for (int i = 0; i < 500 && !ProcessGone(pid); ++i) usleep(10000);
  return ProcessGone(pid);
}

// Bounded wait for a process that is not ours to end: gone, or a zombie
// that its new parent has yet to reap.
bool WaitEnded(DWORD pid) {
  auto ended = [pid] {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  };
  for (int i = 0; i < 500 && !ended(); ++i) usleep(10000);
  return ended();
}

struct TempFolder {
  std::string path;
  TempFolder() {
    char name[] = "/tmp/rynprocXXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { std::system(("rm -rf " + path).c_str()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string file = path + "/" + name;
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
    return file;
  }
};

TEST(Process, CommandLineIsSplitWithoutAShell) {
  struct Case {
    const char* args;  // after the program and its format
    const char* expected;
  } cases[] = {
      {"one two", "[one][two]"},
      {"  spaced\t\ttabs  ", "[spaced][tabs]"},
      {"\"a b\" c", "[a b][c]"},
      {"x\"y z\"w", "[xy zw]"},
      {"\"\"", "[]"},
      {"a\\b c\\\\d", "[a\\b][c\\\\d]"},
      {"\\\"q\\\"", "[\"q\"]"},
      {"\"a\\\\\\\"b\"", "[a\\\"b]"},
      {"\"tail\\\\\" next", "[tail\\][next]"},
      {"; | $(id) `id` > out &", "[;][|][$(id)][`id`][>][out][&]"},
  };
  for (const Case& k : cases) {
    Child c;
    Start(c, std::string("printf [%s] ") + k.args);
    ASSERT_NE(c.process, nullptr) << k.args;
    c.CloseIn();
    EXPECT_EQ(c.ReadAll(), k.expected) << k.args;
    EXPECT_EQ(c.ExitCode(), 0u);
  }
}

TEST(Process, ChildGetsItsPipesDevNullAndNothingElse) {
  // A descriptor the parent leaves inheritable must still not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  Child c;
  Start(c, "sleep 30");
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &previous, nullptr);
  close(leaked);
  ASSERT_NE(c.process, nullptr);

  // (A program that has just started may still have its libraries' files
  // open for a moment: looked at until that has passed, a bounded time.)
  const std::string fdDir = "/proc/" + std::to_string(c.pid) + "/fd";
  const std::set<std::string> expected{"0=pipe:", "1=pipe:", "2=/dev/"};
  std::set<std::string> fds;
  for (int round = 0; round < 200 && fds != expected; ++round) {
    if (round) usleep(10000);
    fds.clear();
    for (int fd = 0; fd < 1024; ++fd) {
      char target[256];
      const ssize_t n = readlink((fdDir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = 0;
      fds.insert(std::to_string(fd) + "=" + std::string(target).substr(0, 5));
    }
  }
  EXPECT_EQ(fds, expected);

  // Its own session and process group; no blocked and no ignored signals.
  const std::string stat = ReadText("/proc/" + std::to_string(c.pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, std::to_string(c.pid));
  EXPECT_EQ(session, std::to_string(c.pid));
  const std::string status = ReadText("/proc/" + std::to_string(c.pid) + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
}

TEST(Process, InputOutputAndEndOfInput) {
  Child c;
  Start(c, "cat");
  ASSERT_NE(c.process, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(c.inWrite, "hello\0world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(WaitForSingleObject(c.process, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(c.process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  c.CloseIn();  // cat reads to the end of its input and ends
  EXPECT_EQ(c.ReadAll(), std::string("hello\0world", 11));
  EXPECT_EQ(c.ExitCode(), 0u);
}

TEST(Process, EnvironmentBlockIsExactlyWhatTheChildGets) {
  struct Case {
    std::string block;
    const char* expected;
  } cases[] = {
      {std::string("A=1\0B=x y\0lower=v\0A=2\0\0", 24), "A=1\nB=x y\nlower=v\nA=2\n"},
      {std::string("\0", 1), ""},
  };
  for (const Case& k : cases) {
    Child c;
    Start(c, "/usr/bin/env", k.block.c_str());
    ASSERT_NE(c.process, nullptr);
    c.CloseIn();
    EXPECT_EQ(c.ReadAll(), k.expected);
  }
  // No block: the server's own environment.
  setenv("RYN_PROCESS_TEST", "inherited", 1);
  Child c;
  Start(c, "/usr/bin/env");
  c.CloseIn();
  EXPECT_NE(c.ReadAll().find("RYN_PROCESS_TEST=inherited\n"), std::string::npos);
  unsetenv("RYN_PROCESS_TEST");
}

TEST(Process, FailedStartsGiveWindowsNumbers) {
  TempFolder dir;
  dir.Write("plain", "no program here\n", 0644);
  dir.Write("noshebang", "echo hi\n", 0755);
  dir.Write("inhere", "#!/bin/sh\necho found\n", 0755);
  struct Case {
    std::string line;
    DWORD error;
  } cases[] = {
      {dir.path + "/missing", ERROR_FILE_NOT_FOUND},
      {"no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
      {dir.path + "/plain", ERROR_ACCESS_DENIED},
      {dir.path, ERROR_ACCESS_DENIED},
      {dir.path + "/noshebang", ERROR_BAD_EXE_FORMAT},
      {"", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& k : cases) {
    Child c;
    Start(c, k.line);
    EXPECT_EQ(c.process, nullptr) << k.line;
    EXPECT_EQ(c.error, k.error) << k.line;
  }

  // A bare name is never taken from the current folder, even when PATH
  // names it through an empty or relative entry.
  char* oldCwd = getcwd(nullptr, 0);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  setenv("PATH", (".::" + oldPath).c_str(), 1);
  Child bare;
  Start(bare, "inhere");
  EXPECT_EQ(bare.process, nullptr);
  EXPECT_EQ(bare.error, ERROR_FILE_NOT_FOUND);
  // An absolute PATH entry finds it; backslashes in a path are separators.
  setenv("PATH", (dir.path + ":" + oldPath).c_str(), 1);
  Child found;
  Start(found, "inhere");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(chdir(oldCwd), 0);
  free(oldCwd);
  ASSERT_NE(found.process, nullptr);
  found.CloseIn();
  EXPECT_EQ(found.ReadAll(), "found\n");
  Child backslashed;
  std::string path = dir.path + "/inhere";
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  Start(backslashed, "\"" + path + "\"");
  ASSERT_NE(backslashed.process, nullptr);
  backslashed.CloseIn();
  EXPECT_EQ(backslashed.ReadAll(), "found\n");
}

TEST(Process, ExitCodesAndReapingOnClose) {
  Child exits;
  Start(exits, "sh -c \"exit 3\"");
  ASSERT_NE(exits.process, nullptr);
  EXPECT_EQ(exits.ExitCode(), 3u);
  // Ended but not reaped while the handle is open; reaped by the close.
  EXPECT_FALSE(ProcessGone(exits.pid));
  EXPECT_TRUE(CloseHandle(exits.process));
  EXPECT_TRUE(ProcessGone(exits.pid));
  exits.process = nullptr;

  // A handle closed while the child runs: reaped when it ends.
  Child running;
  Start(running, "sleep 0.2");
  ASSERT_NE(running.process, nullptr);
  EXPECT_TRUE(CloseHandle(running.process));
  running.process = nullptr;
  EXPECT_TRUE(WaitGone(running.pid));
}

TEST(Process, TerminateKillsTheWholeGroup) {
  Child c;
  // The shell's background child holds the output pipe too.
  Start(c, "sh -c \"sleep 60 & echo $!; wait\"");
  ASSERT_NE(c.process, nullptr);
  std::string line;
  char ch;
  DWORD n;
  for (int i = 0; i < 32 && ReadFile(c.outRead, &ch, 1, &n, nullptr) && ch != '\n'; ++i) line += ch;
  const DWORD background = static_cast<DWORD>(std::stoul(line));
  EXPECT_FALSE(ProcessGone(background));
  EXPECT_TRUE(TerminateProcess(c.process, 7));
  EXPECT_EQ(c.ExitCode(), 7u);
  EXPECT_TRUE(WaitEnded(background));
  // Everything that held the output pipe is gone: its end reads as ended.
  EXPECT_FALSE(ReadFile(c.outRead, &ch, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  // Killing an ended process again is harmless.
  EXPECT_TRUE(TerminateProcess(c.process, 9));
  EXPECT_EQ(c.ExitCode(), 7u);
}

TEST(Pipes, WaitsPeekAndNonBlockingEnds) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD mode = PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(r, &mode, nullptr, nullptr));
  ASSERT_TRUE(SetNamedPipeHandleState(w, &mode, nullptr, nullptr));
  char buffer[65536];
  DWORD n = 99, waiting = 99;

  EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(n, 0u);

  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &waiting, nullptr));
  EXPECT_EQ(waiting, 3u);
  EXPECT_FALSE(PeekNamedPipe(r, buffer, 1, nullptr, &waiting, nullptr));
  EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_OBJECT_0);

  // Fill the pipe: a non-blocking write takes what fits and then nothing.
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(WriteFile(w, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, big.size());
  const DWORD inPipe = 3 + n;
  ASSERT_TRUE(WriteFile(w, big.data(), 10, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_TIMEOUT);
  // Room again after a read.
  DWORD total = 0;
  ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  total += n;
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
  while (ReadFile(r, buffer, sizeof buffer, &n, nullptr)) total += n;
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(total, inPipe);

  // The writer gone: signalled, and the read answers the end.
  ASSERT_TRUE(WriteFile(w, "z", 1, &n, nullptr));
  CloseHandle(w);
  EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);

  // The reader gone: the write end is signalled and a write fails without
  // a SIGPIPE (which would end this test process), blocking or not.
  for (DWORD m : {PIPE_WAIT, PIPE_NOWAIT}) {
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    ASSERT_TRUE(SetNamedPipeHandleState(w, &m, nullptr, nullptr));
    CloseHandle(r);
    EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(WriteFile(w, "abc", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    CloseHandle(w);
  }
  // Ends used the wrong way round.
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_FALSE(WriteFile(r, "a", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(w, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(r);
  CloseHandle(w);
}

}  // namespace
