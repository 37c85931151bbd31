// rynweb --cgi-bin run as a program: /cgi-bin/NAME runs DIR/NAME, for plain
// names only, whatever blanks and quotes the name holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/http/HttpServer.h"
#include "tests/integration/tls/ChildProcess.h"

namespace {

using httptest::ReadText;

// rynweb on a free port, its standard output in a file; SIGTERM at the end.
class Rynweb {
 public:
  Rynweb(const std::string& root, const std::string& cgiBin, const std::string& log) {
    std::vector<std::string> argv{RYNWEB_PATH, "--root", root, "--port", "0", "--cgi-bin", cgiBin};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::string marker = " at ";
    for (int i = 0; i < 1000 && pid_ > 0 && Url.empty(); ++i) {
      const std::string out = ReadText(log);
      const size_t at = out.find(marker);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos)
        Url = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
      else
        usleep(10000);
    }
  }
  ~Rynweb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string Url;  // "http://127.0.0.1:PORT/"

 private:
  pid_t pid_ = -1;
};

TEST(RynwebCgiBin, PlainNamesRunTheirProgram) {
  httptest::TempFolder root, cgi;
  const std::string program = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran %s' \"$SCRIPT_NAME\"\n";
  for (const char* name : {"plain.sh", "a b.sh", "q\"x.sh", "it's.sh"}) {
    const std::string path = cgi.Write(name, program);
    chmod(path.c_str(), 0755);
  }
  // Beside the folder, reachable only through a path that leaves it.
  chmod(root.Write("outside.sh", program).c_str(), 0755);
  Rynweb server(root.Path, cgi.Path, root.Path + "/log");
  ASSERT_FALSE(server.Url.empty());

  struct Case {
    const char* path;
    int status;
    const char* body;  // a part of the body
  } cases[] = {
      {"cgi-bin/plain.sh?x=1", 200, "ran /cgi-bin/plain.sh"},
      {"cgi-bin/a%20b.sh", 200, "ran /cgi-bin/a%20b.sh"},
      {"cgi-bin/q%22x.sh", 200, "ran /cgi-bin/q%22x.sh"},
      {"cgi-bin/it's.sh", 200, "ran /cgi-bin/it's.sh"},
      // A backslash is a separator in the server's paths: no plain name.
      {"cgi-bin/q%5Cx.sh", 404, ""},
      {"cgi-bin/missing.sh", 500, "Could not execute CGI"},
      // Not run: the default answer, which is that document.
      {"cgi-bin/..%2Foutside.sh", 200, "#!/bin/sh"},
      {"cgi-bin/", 404, ""},
      {"outside.sh", 200, "#!/bin/sh"},  // a document, not a program
  };
  for (const Case& k : cases) {
    harness::Command r = harness::Run({"curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}",
                                       "--path-as-is", server.Url + k.path},
                                      "", 40);
    ASSERT_EQ(r.Status, 0) << r.Output;
    const size_t last = r.Output.rfind('\n');
    EXPECT_EQ(std::atoi(r.Output.c_str() + last + 1), k.status) << k.path << "\n" << r.Output;
    EXPECT_NE(r.Output.substr(0, last).find(k.body), std::string::npos) << k.path << "\n" << r.Output;
  }
}

}  // namespace
