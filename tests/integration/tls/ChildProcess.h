// Real client programs for tests: a child process whose standard input is
// given and whose output is collected while the calling thread pumps its
// messages (the server under test lives there).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rynplat/win.h"

extern char** environ;

namespace harness {

// A child process with its standard input given and its output collected.
struct Command {
  std::string Output;
  int Status = -1;
};

// Runs argv in a thread while the calling thread pumps its messages (the
// server lives there); returns when the child ended (killed after
// `seconds`). `eachRound`, when given, runs on the calling thread between
// message batches (at least every 50 ms) while the child runs.
inline Command Run(std::vector<std::string> argv, const std::string& input, int seconds = 20,
                   const std::function<void()>& eachRound = {}) {
  Command result;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      finished = true;
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc == 0) {
      signal(SIGPIPE, SIG_IGN);
      (void)!write(in[1], input.data(), input.size());
    }
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[4096];
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) {
        if (pid > 0) kill(pid, SIGKILL);
        break;
      }
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      result.Output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (pid > 0) waitpid(pid, &result.Status, 0);
    finished = true;
  });
  ryn::PumpMessages(static_cast<DWORD>(seconds + 5) * 1000, [&] {
    if (eachRound && !finished.load()) eachRound();
    return finished.load();
  });
  runner.join();
  return result;
}

}  // namespace harness
