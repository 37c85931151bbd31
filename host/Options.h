// The rynweb command line: what each flag sets, read from one table.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rynweb {

enum class ThreadMode { None, Full, Safe };
enum class ClientCertMode { Off, Required, Optional };

struct Options {
  std::string Root = ".";
  long Port = 8080;  // 0: any free port
  std::string Bind = "127.0.0.1";
  bool Listing = false;
  ThreadMode Threads = ThreadMode::None;
  std::string CertFile;
  std::string KeyFile;
  long Timeout = -1;  // -1: the server's own default
  bool Compression = true;
  std::string DebugFile;
  std::string CgiBin;  // programs answering /cgi-bin/NAME; empty: none
  // Extension libraries answering what is under their prefix: (prefix
  // without a "/" at its end, library), in the order given.
  std::vector<std::pair<std::string, std::string>> Isapi;
  // Authentication required with these schemes; the platform's accounts
  // decide (PAM for Basic, the RYN_SMBPASSWD_FILE accounts for NTLM).
  bool AuthBasic = false;
  bool AuthNtlm = false;
  ClientCertMode ClientCert = ClientCertMode::Off;  // needs --cert
  bool Help = false;
};

// Fills `options` from argv ("--flag value" or "--flag=value"). On a bad
// command line returns false with a one-line reason in `error`.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The --help text, one line per flag of the table.
std::string Usage();

}  // namespace rynweb
