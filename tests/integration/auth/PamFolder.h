// A private PAM configuration for the service "rynweb", pointed to by
// RYN_PAM_CONFDIR while it lives (programs started meanwhile inherit it):
// pam_exec runs a checker script that knows two accounts, alice with the
// password "pa:ss" and bob with "secret", and the account stage refuses bob.
// The stack also asks for a failure delay of 20 seconds: a logon that does
// not switch it off stalls every refusal past the tests' time bound.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace authtest {

class PamFolder {
 public:
  PamFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryn-pam-XXXXXX";
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    Write("auth.sh",
          "#!/bin/bash\n"
          "IFS= read -r -d '' password\n"
          "case \"$PAM_USER:$password\" in\n"
          "  'alice:pa:ss'|'bob:secret') exit 0 ;;\n"
          "esac\n"
          "exit 1\n");
    Write("account.sh", "#!/bin/bash\n[ \"$PAM_USER\" != bob ]\n");
    Write("rynweb",
          "auth optional pam_faildelay.so delay=20000000\n"
          "auth required pam_exec.so quiet expose_authtok " + folder_ + "/auth.sh\n"
          "account required pam_exec.so quiet " + folder_ + "/account.sh\n");
    ::chmod((folder_ + "/auth.sh").c_str(), 0700);
    ::chmod((folder_ + "/account.sh").c_str(), 0700);
    ::setenv("RYN_PAM_CONFDIR", folder_.c_str(), 1);
  }
  ~PamFolder() {
    ::unsetenv("RYN_PAM_CONFDIR");
    for (const char* name : {"auth.sh", "account.sh", "rynweb"}) std::remove((folder_ + "/" + name).c_str());
    ::rmdir(folder_.c_str());
  }
  PamFolder(const PamFolder&) = delete;
  PamFolder& operator=(const PamFolder&) = delete;

 private:
  void Write(const char* name, const std::string& text) { std::ofstream(folder_ + "/" + name) << text; }

  std::string folder_;
};

}  // namespace authtest
