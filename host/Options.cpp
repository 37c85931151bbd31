#include "host/Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rynweb {
namespace {

// Reads a whole decimal number within [low, high].
bool ReadNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

struct Flag {
  const char* name;
  const char* value;  // name of the value in the usage; nullptr for a switch
  const char* help;
  // Applies the flag; false with `error` set when the value is unusable.
  bool (*apply)(Options& o, const std::string& value, std::string* error);
};

// New flags go here; parsing and the usage text follow the table.
const Flag kFlags[] = {
    {"--root", "DIR", "folder to serve (default: the current folder)",
     [](Options& o, const std::string& v, std::string*) {
       o.Root = v;
       return true;
     }},
    {"--port", "N", "TCP port (default 8080; 0 takes any free port)",
     [](Options& o, const std::string& v, std::string* e) {
       if (ReadNumber(v, 0, 65535, &o.Port)) return true;
       *e = "--port wants a number from 0 to 65535, not '" + v + "'";
       return false;
     }},
    {"--bind", "ADDR", "local address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)",
     [](Options& o, const std::string& v, std::string* e) {
       if (v.empty()) {
         *e = "--bind wants an address";
         return false;
       }
       o.Bind = v;
       return true;
     }},
    {"--listing", nullptr, "list folders that have no index.htm",
     [](Options& o, const std::string&, std::string*) {
       o.Listing = true;
       return true;
     }},
    {"--threads", "none|full|safe", "threading model of connections (default none)",
     [](Options& o, const std::string& v, std::string* e) {
       if (v == "none")
         o.Threads = ThreadMode::None;
       else if (v == "full")
         o.Threads = ThreadMode::Full;
       else if (v == "safe")
         o.Threads = ThreadMode::Safe;
       else {
         *e = "--threads wants none, full or safe, not '" + v + "'";
         return false;
       }
       return true;
     }},
    {"--cert", "FILE", "PEM certificate (with its chain after it): serve HTTPS; needs --key",
     [](Options& o, const std::string& v, std::string*) {
       o.CertFile = v;
       return true;
     }},
    {"--key", "FILE", "PEM private key of the certificate",
     [](Options& o, const std::string& v, std::string*) {
       o.KeyFile = v;
       return true;
     }},
    {"--timeout", "S", "idle seconds before a connection is closed (1 to 32767; default 120)",
     [](Options& o, const std::string& v, std::string* e) {
       if (ReadNumber(v, 1, 32767, &o.Timeout)) return true;
       *e = "--timeout wants seconds from 1 to 32767, not '" + v + "'";
       return false;
     }},
    {"--no-compression", nullptr, "never deflate responses",
     [](Options& o, const std::string&, std::string*) {
       o.Compression = false;
       return true;
     }},
    {"--debug-file", "FILE", "append a trace of every connection to FILE",
     [](Options& o, const std::string& v, std::string*) {
       o.DebugFile = v;
       return true;
     }},
    {"--help", nullptr, "print this help and exit",
     [](Options& o, const std::string&, std::string*) {
       o.Help = true;
       return true;
     }},
};

const Flag* Find(const std::string& name) {
  for (const Flag& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg, value;
    const size_t equals = arg.find('=');
    const bool inlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const Flag* flag = Find(name);
    if (!flag) {
      *error = (arg.rfind("-", 0) == 0 ? "unknown flag " : "unexpected argument ") + arg + " (see --help)";
      return false;
    }
    if (!flag->value) {
      if (inlineValue) {
        *error = name + " takes no value";
        return false;
      }
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = name + " wants a value (" + flag->value + ")";
        return false;
      }
      value = argv[++i];
    }
    if (!flag->apply(*options, value, error)) return false;
  }
  if (options->CertFile.empty() != options->KeyFile.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  return true;
}

std::string Usage() {
  std::string text = "usage: rynweb [flags]\nServes a folder over HTTP (or HTTPS with --cert and --key).\n\n";
  for (const Flag& f : kFlags) {
    std::string left = std::string("  ") + f.name + (f.value ? std::string(" ") + f.value : "");
    if (left.size() < 28) left.resize(28, ' ');
    else left += "  ";
    text += left + f.help + "\n";
  }
  return text;
}

}  // namespace rynweb
