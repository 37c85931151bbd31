// A thread that meets descriptor exhaustion: its calls fail cleanly (they
// neither spin nor block for good), and work again once descriptors are free.
// Each case runs in a child process with a lowered RLIMIT_NOFILE, so neither
// the limit nor a stuck call can reach the other tests.
#include "rynplat/winsock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes every free descriptor number below a lowered limit; gives them back
// with Release.
class Exhaustion {
 public:
  Exhaustion() {
    rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int i = 0; i < 512; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~Exhaustion() { Release(); }
  bool Complete() const {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE;
    ::close(fd);
    return false;
  }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

int g_report = -1;  // in the child: the pipe to the parent

// Tells the parent which check runs now.
void Step(const char* what) {
  std::string line = std::string(what) + "\n";
  ssize_t n = ::write(g_report, line.data(), line.size());
  (void)n;
}

// Runs `body` on a fresh thread of a child process. Answers "" when every
// check held, else the check that failed, or the one running when the child
// was killed after 10 s (a call that spins or never returns).
std::string InChild(const std::function<bool()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    g_report = pipeFds[1];
    bool ok = false;
    std::thread t([&] { ok = body(); });
    t.join();
    if (ok) Step("PASS");
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    pollfd p{pipeFds[0], POLLIN, 0};
    char buf[512];
    ssize_t n = ::poll(&p, 1, 10) == 1 ? ::read(pipeFds[0], buf, sizeof buf) : 0;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    ended = n == 0 && ::waitpid(child, &status, WNOHANG) == child;
  }
  ::close(pipeFds[0]);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // The last line names the check that failed or hung, or says PASS.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::string last = out.substr(out.find_last_of('\n') + 1);
  if (last == "PASS") return "";
  return (ended ? "failed: " : "stuck: ") + last;
}

LRESULT WINAPI CountProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_USER ? 1 : 0; }

HWND NewWindow() {
  static bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = CountProc;
    wc.lpszClassName = "DescriptorsTest";
    return RegisterClassA(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExA(0, "DescriptorsTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// A connected loopback pair (accepted side first).
bool LoopbackPair(SOCKET* server, SOCKET* client) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ws::listen(l, 4) != 0 ||
      ws::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  *client = ws::socket(AF_INET, SOCK_STREAM, 0);
  if (ws::connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  *server = ws::accept(l, nullptr, nullptr);
  closesocket(l);
  return *server != INVALID_SOCKET;
}

// Pumps until a notification for `s` arrives (at most 3 s).
bool NotificationArrives(SOCKET s) {
  MSG m;
  for (int i = 0; i < 300; ++i) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
      if (m.message == WM_USER + 1 && m.wParam == s) return true;
  }
  return false;
}

#define CHECK(what, cond) \
  do {                    \
    Step(what);           \
    if (!(cond)) return false; \
  } while (0)

TEST(Descriptors, AThreadWithoutDescriptorsFailsCleanlyAndRecovers) {
  std::string r = InChild([] {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Used once while descriptors are there: a sanitizer build checks a
    // dynamic type it meets for the first time through a pipe, which it
    // could not make later.
    SetEvent(event);
    WaitForSingleObject(event, 0);
    ResetEvent(event);
    {
      Exhaustion none;
      CHECK("descriptors used up", none.Complete());
      SetLastError(0);
      CHECK("CreateWindowExA fails", NewWindow() == nullptr);
      CHECK("with ERROR_TOO_MANY_OPEN_FILES", GetLastError() == ERROR_TOO_MANY_OPEN_FILES);
      MSG m;
      CHECK("GetMessageA answers -1", GetMessageA(&m, nullptr, 0, 0) == -1);
      CHECK("PeekMessageA answers FALSE", !PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
      CHECK("PostMessageA to the thread fails", !PostMessageA(nullptr, WM_USER, 0, 0));
      CHECK("an INFINITE wait fails", WaitForSingleObject(event, INFINITE) == WAIT_FAILED);
      CHECK("MsgWaitForMultipleObjects fails", MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT) ==
                                                   WAIT_FAILED);
      CHECK("PumpMessages fails", ryn::PumpMessages(INFINITE) == ryn::PumpResult::Failed);
      SetEvent(event);
      CHECK("a signalled object is still taken", WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0);
      ResetEvent(event);
    }
    // Descriptors are free again: nothing of the failure was kept.
    CHECK("a timed wait times out", WaitForSingleObject(event, 20) == WAIT_TIMEOUT);
    HWND w = NewWindow();
    CHECK("CreateWindowExA works", w != nullptr);
    CHECK("PostMessageA works", PostMessageA(w, WM_USER, 0, 0));
    MSG m;
    CHECK("GetMessageA takes it", GetMessageA(&m, nullptr, 0, 0) == TRUE && m.message == WM_USER);
    CHECK("DispatchMessageA reaches the window", DispatchMessageA(&m) == 1);
    SOCKET server, client;
    CHECK("loopback pair", LoopbackPair(&server, &client));
    CHECK("WSAAsyncSelect works", WSAAsyncSelect(server, w, WM_USER + 1, FD_WRITE) == 0);
    CHECK("FD_WRITE arrives", NotificationArrives(server));
    return true;
  });
  EXPECT_EQ(r, "");
}

TEST(Descriptors, SelectingWithoutADescriptorForTheEpollGivesNoBuffersAndRecovers) {
  std::string r = InChild([] {
    HWND w = NewWindow();
    CHECK("window", w != nullptr);
    SOCKET server, client;
    CHECK("loopback pair", LoopbackPair(&server, &client));
    {
      Exhaustion none;
      CHECK("descriptors used up", none.Complete());
      CHECK("WSAAsyncSelect fails", WSAAsyncSelect(server, w, WM_USER + 1, FD_WRITE) == SOCKET_ERROR);
      CHECK("with WSAENOBUFS", WSAGetLastError() == WSAENOBUFS);
      // The thread's queue still works.
      CHECK("posts still arrive", PostMessageA(w, WM_USER, 0, 0));
      MSG m;
      CHECK("and are taken", GetMessageA(&m, nullptr, 0, 0) == TRUE && m.message == WM_USER);
    }
    CHECK("WSAAsyncSelect works again", WSAAsyncSelect(server, w, WM_USER + 1, FD_WRITE) == 0);
    CHECK("FD_WRITE arrives", NotificationArrives(server));
    return true;
  });
  EXPECT_EQ(r, "");
}

}  // namespace
