// The rynweb host as a person runs it: its command line, its start-up
// failures, the address it prints, its stop on a signal, and what curl gets
// from the folder it serves, plain and over TLS, in each threading model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/auth/PamFolder.h"
#include "tests/unit/tls/TestCerts.h"

// Runs the server program as a child and judges it from outside, by its exit status, its printed
// text and what curl receives. Process owns a child, its pipes and the collected output; Server
// wraps one that should keep running and reads the address it prints, while RunProgram and Curl
// run one to its end. Site writes the files to serve and keeps their contents for comparison. The
// usual course is to build a Site, start a Server on port 0, require a nonzero Port, send
// requests, then call Stop and check the status. Environment variables reach a child only if set
// before it is started.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process whose standard output and error are collected.
class Process {
 public:
  // Failure is not thrown: pid_ stays -1, and Wait then returns -1, a status that no program here
  // should give.
  explicit Process(std::vector<std::string> argv) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of this and other children. A stray copy of a
    // write end would keep the reader from seeing the end of output.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates made as descriptors 1 and 2 do not carry the close-on-exec flag, so they
    // remain open in the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which is this constructor's own copy and outlives
    // the spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Searches PATH for a name without a slash, as with "curl". The error comes back as the return
    // value, so anything but 0 is a failure.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now; otherwise reading would never reach the end,
    // even after the child is gone.
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Process() {
    // Waiting after the kill reaps the child, so none is left as a zombie when a test ends early.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads until standard output holds `text`, the output ends, or `seconds`
  // passed.
  bool WaitForOutput(const std::string& text, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Both streams are collected while waiting, so a child that writes much to standard error does
    // not block on a full pipe.
    while (Out.find(text) == std::string::npos) {
      if (!Read(deadline)) return Out.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit and returns its status (-1 after `seconds`, then the
  // process is killed). The output is read to its end.
  int Wait(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Reading comes before waiting for the exit, because a child blocked on a full pipe would
    // never get there.
    while (Read(deadline)) {
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    // A child may close its output before it exits, so the exit is polled separately, every 10 ms
    // and against the same deadline.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;  // the destructor kills it
      ::usleep(10000);
    }
    // The process id is free for reuse once reaped; forgetting it keeps Signal and the destructor
    // from hitting a stranger.
    pid_ = -1;
    // Death by a signal shows as 128 plus its number, so a server killed by SIGTERM (15) gives 143
    // and cannot pass for a clean exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  std::string Out, Err;

 private:
  // One round of reading; false once both pipes ended or the time is up.
  bool Read(Clock::time_point deadline) {
    pollfd p[2];
    int n = 0;
    // Only open pipes are packed into p, so an index in p need not match one in fds_: with
    // standard output closed, p[0] is standard error.
    for (int fd : fds_)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    if (n == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A poll that fails ends the round just as a timeout does.
    if (left <= 0 || ::poll(p, n, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      // A hang-up is reported without being asked for. Reading on then fetches what is left in the
      // pipe and finally returns 0.
      if (!p[i].revents) continue;
      char buffer[65536];
      const ssize_t got = ::read(p[i].fd, buffer, sizeof buffer);
      // Maps the descriptor back to its stream, since the position in p does not tell which one it
      // is.
      const int which = p[i].fd == fds_[0] ? 0 : 1;
      if (got <= 0) {
        ::close(fds_[which]);
        // Marks the stream as ended, which takes it out of later rounds and keeps the destructor
        // from closing it twice.
        fds_[which] = -1;
      } else {
        (which == 0 ? Out : Err).append(buffer, static_cast<size_t>(got));
      }
    }
    // Also true when a pipe has just ended; the next call finds out whether any is left.
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
};

struct Result {
  int status;
  std::string out, err;
};

Result RunProgram(std::vector<std::string> argv, int seconds = 60) {
  Process p(std::move(argv));
  // Has to run before Out and Err are copied below, since waiting is what fills them.
  const int status = p.Wait(seconds);
  return {status, p.Out, p.Err};
}

std::vector<std::string> Rynweb(std::vector<std::string> flags) {
  // The program's path becomes the first argument, which is what Process starts.
  flags.insert(flags.begin(), RYNWEB_PATH);
  return flags;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  // Counts line ends, not lines: "a\nb" counts as 1, so a count of 1 includes the closing newline
  // of a message.
  for (char c : text) n += c == '\n';
  return n;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string ReadFile(const std::string& path) { return testcerts::ReadFile(path); }

// A folder of files to serve, removed at the end.
class Site {
 public:
  Site() {
    // mkdtemp replaces the six X's in the buffer itself, so it needs a writable string.
    std::string pattern = ::testing::TempDir() + "rynweb-site-XXXXXX";
    Root = ::mkdtemp(pattern.data());
    Text = "hello from rynweb\n";
    for (int i = 0; i < 200; ++i) Text += "line " + std::to_string(i) + " of a text that deflates well\n";
    WriteFile(Root + "/hello.txt", Text);
    // A fixed seed gives the same bytes in every run. They include zeros and line ends, which
    // would expose a transfer that treats the body as text.
    std::mt19937 random(7);
    // 300 KiB is 307200 bytes, more than one 65536-byte read can take, so the body arrives in
    // several pieces.
    Binary.resize(300 * 1024);
    for (char& c : Binary) c = static_cast<char>(random());
    WriteFile(Root + "/data.bin", Binary);
    ::mkdir((Root + "/sub").c_str(), 0755);
    WriteFile(Root + "/sub/first.txt", "1");
    WriteFile(Root + "/sub/second.txt", "2");
  }
  ~Site() { (void)std::system(("rm -rf '" + Root + "'").c_str()); }
  std::string Root, Text, Binary;
};

// A started rynweb and the address it printed.
class Server {
 public:
  explicit Server(std::vector<std::string> flags) : process_(Rynweb(std::move(flags))) {
    // Also returns when the program ends without printing a line; Port then stays 0, which is what
    // the tests check for first.
    if (process_.WaitForOutput("\n", 60)) {
      std::smatch m;
      if (std::regex_search(process_.Out, m, std::regex(R"((https?://[^ ]+:(\d+)/)\n)"))) {
        Url = m[1];
        Port = std::stoi(m[2]);
      }
    }
  }
  // SIGTERM and the exit status.
  int Stop(int signal = SIGTERM) {
    // A server that ignores the signal makes Wait return -1 after 60 seconds, so comparing with 0
    // also catches a stop that hangs.
    process_.Signal(signal);
    return process_.Wait(60);
  }
  Process& Proc() { return process_; }

  std::string Url;
  int Port = 0;

 private:
  Process process_;
};

// curl with a bound on its time; the body on stdout, "-w" text after it.
Result Curl(std::vector<std::string> args) {
  // -sS hides the progress display but keeps error messages. The 30 seconds lie below the 60 of
  // RunProgram, so curl reports a timeout itself before it would be killed.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, 60);
}

// A listening socket on a free loopback port, held while it lives.
struct BusyPort {
  BusyPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one, which getsockname then reads back. If a
    // step fails, port stays 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

bool Ipv6LoopbackWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A system can offer IPv6 sockets and still have no ::1 address, so only a successful bind
  // counts.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Every refused command line: exit status 2 and exactly one line on stderr,
// before anything listens.
TEST(Rynweb, BadCommandLinesFailWithOneLine) {
  Site site;
  // An existing regular file, for the cases where a path is found but is of the wrong kind, such
  // as a root that is no folder.
  const std::string file = site.Root + "/hello.txt";
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"stray"},
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "80x"},
      {"--port="},
      {"--threads", "many"},
      {"--timeout", "0"},
      {"--timeout", "40000"},
      {"--listing=yes"},
      {"--bind", ""},
      {"--bind", "not-an-address", "--port", "0"},
      {"--cert", file},
      {"--key", file},
      {"--root", site.Root + "/missing"},
      {"--root", file},
      {"--auth", "digest"},
      {"--auth", "basic,"},
      {"--client-cert", "required"},
      {"--client-cert", "maybe", "--cert", file, "--key", file},
      {"--auth", "basic", "--client-cert", "optional", "--cert", file, "--key", file},
      {"--isapi", "calls=" ISAPI_TEST_CALLS},
      {"--isapi", "/calls"},
      {"--isapi", "/calls="},
      {"--isapi", "/calls=" + site.Root + "/missing.so"},
      {"--isapi", "/calls=" + file},
      {"--isapi", "/calls=" ISAPI_TEST_NOENTRY},
  };
  for (const auto& flags : cases) {
    std::string shown;
    // The brackets make an empty argument visible in the failure message, as in "[--bind] []".
    for (const auto& f : flags) shown += "[" + f + "] ";
    SCOPED_TRACE(shown);
    // A server that accepted the flags would keep running, so it would show up as status -1 after
    // the time limit.
    Result r = RunProgram(Rynweb(flags));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    // rfind with position 0 tests for a prefix: the message must begin with the program's name.
    EXPECT_EQ(r.err.rfind("rynweb: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Rynweb, HelpListsEveryFlag) {
  Result r = RunProgram(Rynweb({"--help"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* flag : {"--root", "--port", "--bind", "--listing", "--threads", "--cert", "--key", "--timeout",
                           "--no-compression", "--debug-file", "--cgi-bin", "--isapi", "--auth", "--client-cert",
                           "--help"}) {
    // The blanks around the flag demand an entry of its own, so a longer flag that merely starts
    // the same way does not count.
    EXPECT_NE(r.out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  }
}

TEST(Rynweb, PortInUseFailsWithOneLine) {
  // Holds its port until the end of the test, so the server finds it taken.
  BusyPort busy;
  ASSERT_GT(busy.port, 0);
  Result r = RunProgram(Rynweb({"--port", std::to_string(busy.port)}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST(Rynweb, UnreadableCertificateOrKeyFailsWithOneLine) {
  const auto& certs = testcerts::Get();
  Site site;
  const std::string garbage = site.Root + "/garbage.pem";
  // The PEM frame is right but its content is not, so the failure comes from decoding and not from
  // a missing block.
  WriteFile(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  const std::string locked = site.Root + "/locked.key";
  WriteFile(locked, ReadFile(certs.serverKey));
  ::chmod(locked.c_str(), 0);
  // Each row has one bad half, and its other half is a usable file. Root may read a file of mode
  // 0, so the last row falls back to the garbage file when the test runs as root.
  struct Case {
    std::string cert, key;
  } const cases[] = {
      {site.Root + "/missing.pem", certs.serverKey},
      {garbage, certs.serverKey},
      {certs.serverCert, site.Root + "/missing.key"},
      {certs.serverCert, garbage},
      {certs.serverCert, certs.serverKeyEncrypted},  // needs a pass phrase
      {certs.serverCert, getuid() == 0 ? garbage : locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    // Port 0 rules out a busy port as the cause of the failure.
    Result r = RunProgram(Rynweb({"--port", "0", "--cert", c.cert, "--key", c.key}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The printed address is the one it listens on (with the port it was given
// or the one it took), and SIGTERM or SIGINT ends it with status 0.
TEST(Rynweb, PrintsItsAddressAndStopsOnSignal) {
  Site site;
  // Each signal gets a server of its own, because the first one is gone after its stop.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Server server({"--root", site.Root, "--port", "0"});
    ASSERT_NE(server.Port, 0) << server.Proc().Out << server.Proc().Err;
    EXPECT_EQ(server.Url, "http://127.0.0.1:" + std::to_string(server.Port) + "/");
    EXPECT_NE(server.Proc().Out.find("serving " + site.Root + " at "), std::string::npos) << server.Proc().Out;
    // The port is taken: a second server on it is refused.
    Result second = RunProgram(Rynweb({"--port", std::to_string(server.Port)}));
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_EQ(server.Stop(signal), 0) << server.Proc().Err;
    EXPECT_EQ(server.Proc().Err, "");
  }
  // Given a fixed port, it prints that one.
  int port = 0;
  {
    // Lets the kernel pick a free port. The inner block ends before the server starts, since the
    // probe would otherwise still hold it.
    BusyPort probe;
    port = probe.port;
  }
  Server fixed({"--root", site.Root, "--port", std::to_string(port)});
  EXPECT_EQ(fixed.Port, port) << fixed.Proc().Out << fixed.Proc().Err;
  EXPECT_EQ(fixed.Stop(), 0);
}

TEST(Rynweb, ListensOnIpv6Loopback) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
  Site site;
  Server server({"--root", site.Root, "--port", "0", "--bind", "::1"});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  EXPECT_EQ(server.Url, "http://[::1]:" + std::to_string(server.Port) + "/");
  // -g turns off curl's URL patterns, which would otherwise give the brackets in "[::1]" a meaning
  // of their own.
  Result r = Curl({"-g", server.Url + "hello.txt"});
  EXPECT_EQ(r.out, site.Text) << r.err;
  EXPECT_EQ(server.Stop(), 0);
}

// What curl gets in each threading model: files byte for byte, a listing,
// a 404, deflate when asked for, and the debug trace of the requests.
class RynwebServes : public ::testing::TestWithParam<const char*> {};

TEST_P(RynwebServes, FilesListingCompressionAndTrace) {
  Site site;
  // Beside the served folder and not in it, so Site does not remove it and the test unlinks it
  // itself.
  const std::string trace = site.Root + "-trace";
  Server server({"--root", site.Root, "--port", "0", "--threads", GetParam(), "--listing", "--debug-file", trace});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;

  Result text = Curl({server.Url + "hello.txt"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, site.Text);
  Result binary = Curl({server.Url + "data.bin"});
  EXPECT_EQ(binary.status, 0) << binary.err;
  // Compared with EXPECT_TRUE so that a mismatch prints a size and not 300 KiB of binary data.
  EXPECT_TRUE(binary.out == site.Binary) << "got " << binary.out.size() << " bytes";

  Result listing = Curl({"-w", "\n%{http_code}", server.Url + "sub/"});
  EXPECT_NE(listing.out.find("first.txt"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("second.txt"), std::string::npos) << listing.out;
  // -w puts the status code after the body, so it is the last three characters. curl writes 000
  // when it got no answer, so they are there even then.
  EXPECT_EQ(listing.out.substr(listing.out.size() - 3), "200");

  Result missing = Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url + "missing.txt"});
  EXPECT_EQ(missing.out, "404");

  // Sends the headers to standard output and drops the body. The header is set by hand, so curl
  // only shows the encoding and does not undo it.
  Result deflated = Curl({"-D", "-", "-o", "/dev/null", "-H", "Accept-Encoding: deflate", server.Url + "hello.txt"});
  EXPECT_NE(deflated.out.find("Content-Encoding: deflate"), std::string::npos) << deflated.out;

  EXPECT_EQ(server.Stop(), 0) << server.Proc().Err;
  // Read after the stop, when the server has exited and has nothing left to write.
  EXPECT_NE(ReadFile(trace).find("GET /hello.txt HTTP/1.1"), std::string::npos);
  ::unlink(trace.c_str());
}

// --isapi: the prefix and what is below it run the extension, in the order
// the flags came; other paths get the default answer.
TEST_P(RynwebServes, IsapiPrefixesRunTheirExtensions) {
  Site site;
  // One prefix is given with a closing slash and one without; the cases below expect "calls" and
  // "hello/there" to be matched alike.
  Server server({"--root", site.Root, "--port", "0", "--threads", GetParam(), "--isapi", "/calls/=" ISAPI_TEST_CALLS,
                 "--isapi", "/hello=" ISAPI_TEST_EXTENSION});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  // The number before the path is its length plus one for the terminating zero: "/calls" gives 7
  // and "/calls/a/b" gives 11. The last row shows that a prefix ends at a path segment, since
  // "/hello" must not claim "/hello.txt".
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"calls?var:SCRIPT_NAME:64", "var:SCRIPT_NAME:64 -> 1 0 7 /calls\n"},
      {"calls/a/b?var:SCRIPT_NAME:64", "var:SCRIPT_NAME:64 -> 1 0 11 /calls/a/b\n"},
      {"hello/there", "Hello from the test extension\r\n"},
      {"hello.txt", site.Text},
  };
  for (const Case& c : cases) {
    // Twice on one connection: the second run follows the first.
    Result r = Curl({"-w", "%{http_code} ", "-o", "/dev/null", server.Url + c.path, server.Url + c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    // -o covers only the first address, so the first body is dropped and the second lands between
    // the two status texts: "200 ", body, "200 ".
    EXPECT_EQ(r.out, "200 " + c.body + "200 ") << c.path;
  }
  Result other = Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url + "callsx"});
  EXPECT_EQ(other.out, "404");
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Err;
}

// A stop with connections still open: idle keep-alive ones that were
// answered and one in the middle of its request head.
TEST_P(RynwebServes, StopsWithConnectionsOpen) {
  Site site;
  Server server({"--root", site.Root, "--port", "0", "--threads", GetParam()});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  // Plain sockets are used because curl would close its connections on exit, and the test needs
  // them open while the server stops.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.Port));
  std::vector<int> open;
  const std::string request = "GET /sub/first.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    open.push_back(fd);
    // Nine connections send a whole request. The tenth sends 20 bytes, "GET /sub/first.txt H",
    // which leaves the server waiting for the rest.
    const bool partial = i == 9;
    const std::string bytes = partial ? request.substr(0, 20) : request;
    // MSG_NOSIGNAL turns a closed connection into a failed check; SIGPIPE would end the whole test
    // program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (partial) continue;
    // The answer ends with the one-byte body "1".
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    // Reading up to the body makes sure the connection is idle when the stop comes. Each wait for
    // more data is limited to 20 seconds.
    while (answer.find("\r\n\r\n1") == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(answer.find("\r\n\r\n1"), std::string::npos) << answer;
  }
  // The client ends are closed only after this, so the server has to finish without any of them
  // hanging up first.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Proc().Err, "");
  for (int fd : open) ::close(fd);
}

// Runs every RynwebServes test once per --threads value. The value doubles as the name suffix, so
// a new one may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, RynwebServes, ::testing::Values("none", "full", "safe"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Rynweb, NoListingAndNoCompression) {
  Site site;
  Server server({"--root", site.Root, "--port", "0", "--no-compression"});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  Result listing = Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url + "sub/"});
  EXPECT_EQ(listing.out, "404");
  // Headers and body both go to standard output, so one string serves to show that the encoding is
  // absent and the text arrived unchanged.
  Result plain = Curl({"-D", "-", "-H", "Accept-Encoding: deflate", server.Url + "hello.txt"});
  EXPECT_EQ(plain.out.find("Content-Encoding"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(site.Text), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// HTTPS with a certificate whose file carries its chain: curl verifies it
// against the test root alone.
TEST(Rynweb, ServesOverTls) {
  const auto& certs = testcerts::Get();
  Site site;
  const std::string withChain = site.Root + "-server-chain.pem";
  // The server's own certificate must come first and the chain after it, the order in which a PEM
  // chain file is read.
  WriteFile(withChain, ReadFile(certs.serverCert) + ReadFile(certs.chain));
  Server server({"--root", site.Root, "--port", "0", "--cert", withChain, "--key", certs.serverKey});
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  EXPECT_EQ(server.Url, "https://127.0.0.1:" + std::to_string(server.Port) + "/");
  for (const char* version : {"--tlsv1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    // curl is given only the root, so verification succeeds only if the server sends the
    // certificates in between.
    Result r = Curl({"--cacert", certs.rootCert, version, server.Url + "data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == site.Binary) << "got " << r.out.size() << " bytes";
  }
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Err;
  ::unlink(withChain.c_str());
}

// --auth: logins that the system's accounts decide (a private PAM stack for
// Basic, an smbpasswd file for NTLM); --client-cert: certificates that TLS
// checks against the trusted ones.
TEST(Rynweb, LoginsAndClientCertificates) {
  authtest::PamFolder pam;
  Site site;
  const std::string accounts = site.Root + "-smbpasswd";
  // Has to be written, and the variable set, before the server starts, as a child gets its
  // environment when it is spawned.
  WriteFile(accounts, "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[U          ]:\n");
  ::setenv("RYN_SMBPASSWD_FILE", accounts.c_str(), 1);
  auto status = [](const Server& server, std::vector<std::string> args) {
    // Puts the output options first and the address last, so that what curl prints is the status
    // code alone.
    args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
    args.push_back(server.Url + "hello.txt");
    return Curl(args).out;
  };
  {
    Server server({"--root", site.Root, "--port", "0", "--auth", "basic,ntlm"});
    ASSERT_NE(server.Port, 0) << server.Proc().Err;
    EXPECT_EQ(status(server, {}), "401");
    // Only the first colon separates user and password, so a password with a colon in it must work
    // too.
    EXPECT_EQ(status(server, {"-u", "alice:pa:ss"}), "200");
    EXPECT_EQ(status(server, {"-u", "alice:wrong"}), "401");
    // The same user has a different password here, because NTLM is checked against the smbpasswd
    // file and Basic against PAM.
    EXPECT_EQ(status(server, {"--ntlm", "-u", "alice:Password"}), "200");
    // Differs from the accepted password only in letter case, which NTLM's password hash
    // distinguishes.
    EXPECT_EQ(status(server, {"--ntlm", "-u", "alice:password"}), "401");
    EXPECT_EQ(server.Stop(), 0) << server.Proc().Err;
  }
  ::unsetenv("RYN_SMBPASSWD_FILE");
  ::unlink(accounts.c_str());

  const auto& certs = testcerts::Get();
  const std::string withChain = site.Root + "-server-chain.pem";
  WriteFile(withChain, ReadFile(certs.serverCert) + ReadFile(certs.chain));
  ::setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);  // the server trusts the test root
  // SSL_CERT_FILE is set only around this start: the server keeps its copy, and the curl runs
  // below do not inherit it.
  Server server({"--root", site.Root, "--port", "0", "--cert", withChain, "--key", certs.serverKey, "--client-cert",
                 "required"});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_NE(server.Port, 0) << server.Proc().Err;
  EXPECT_EQ(status(server, {"--cacert", certs.rootCert, "--cert", certs.clientCert, "--key", certs.clientKey}), "200");
  // Without a client certificate the TLS handshake still completes, and the refusal comes as an
  // HTTP status that curl can report.
  EXPECT_EQ(status(server, {"--cacert", certs.rootCert}), "401");
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Err;
  ::unlink(withChain.c_str());
}
