/*
 * Turns the command line into an Options value and prints the usage, both from one static table of
 * flags. ParseOptions walks argv once, finds each flag by its exact name, settles where its value
 * comes from and calls the entry's apply function, which checks the value and stores it in the
 * caller's Options. Combinations of flags are checked after the walk, so flags may come in any
 * order. A repeated flag replaces its earlier value, except --isapi, which adds an entry each
 * time.
 */
#include "host/Options.h"

#include "host/IsapiRoutes.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace rynweb {
namespace {

struct Flag {
  std::string name;
  std::string value;  // name of the value in the usage; empty for a switch
  std::string help;
  // Applies the flag; false with `error` set when the value is unusable.
  std::function<bool(Options& o, const std::string& value, std::string* error)> apply;
};

// The lambda outlives this call, so it captures by copy. For name and value that copies only the
// pointers; the table passes string literals, which last.
Flag Text(const char* name, const char* value, const char* help, std::string Options::*field, bool required = false) {
  return {name, value, help, [=](Options& o, const std::string& v, std::string* e) {
            // An empty value can arrive as --root= or as an empty argument.
            if (required && v.empty()) {
              *e = std::string(name) + " wants " + value;
              return false;
            }
            o.*field = v;
            return true;
          }};
}

// set is what the flag's presence stores: --listing puts true in Listing, --no-compression puts
// false in Compression.
Flag Switch(const char* name, const char* help, bool Options::*field, bool set) {
  return {name, "", help, [=](Options& o, const std::string&, std::string*) {
            o.*field = set;
            return true;
          }};
}

// A whole decimal number within [low, high].
Flag Number(const char* name, const char* value, const char* help, long Options::*field, long low, long high) {
  return {name, value, help, [=](Options& o, const std::string& v, std::string* e) {
            // Ten digits fit a 64-bit long, so strtol cannot overflow there. For --port, 65536
            // passes this test and fails the range; +80 and -1 fail here on their sign.
            bool digits = !v.empty() && v.size() <= 10;
            for (char c : v) digits = digits && c >= '0' && c <= '9';
            const long n = digits ? std::strtol(v.c_str(), nullptr, 10) : -1;
            if (!digits || n < low || n > high) {
              *e = std::string(name) + " wants " + value + " from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + v + "'";
              return false;
            }
            o.*field = n;
            return true;
          }};
}

// One of a few words, each standing for a value of the field.
template <class T>
Flag Choice(const char* name, const char* value, const char* help, T Options::*field,
            std::vector<std::pair<std::string, T>> choices) {
  return {name, value, help, [=](Options& o, const std::string& v, std::string* e) {
            for (const auto& [word, meaning] : choices) {
              if (v == word) {
                o.*field = meaning;
                return true;
              }
            }
            std::string words;
            // Three choices read "none, full or safe", two read "required or optional".
            for (size_t i = 0; i < choices.size(); ++i)
              words += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i].first;
            *e = std::string(name) + " wants " + words + ", not '" + v + "'";
            return false;
          }};
}

// New flags go here; parsing and the usage text follow the table.
const std::vector<Flag>& Flags() {
  // Built on the first call and then shared, so the pointers Find returns stay valid while the
  // program runs. The usage lists flags in this order.
  static const std::vector<Flag> flags = {
      Text("--root", "DIR", "folder to serve (default: the current folder)", &Options::Root, true),
      Number("--port", "N", "TCP port (default 8080; 0 takes any free port)", &Options::Port, 0, 65535),
      Text("--bind", "ADDR", "local address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)",
           &Options::Bind, true),
      Switch("--listing", "list folders that have no index.htm", &Options::Listing, true),
      Choice("--threads", "none|full|safe", "threading model of connections (default none)", &Options::Threads,
             {{"none", ThreadMode::None}, {"full", ThreadMode::Full}, {"safe", ThreadMode::Safe}}),
      Text("--cert", "FILE", "PEM certificate (with its chain after it): serve HTTPS; needs --key", &Options::CertFile,
           true),
      Text("--key", "FILE", "PEM private key of the certificate", &Options::KeyFile, true),
      Number("--timeout", "S", "idle seconds before a connection is closed (default 120)", &Options::Timeout, 1, 32767),
      Switch("--no-compression", "never deflate responses", &Options::Compression, false),
      Text("--debug-file", "FILE", "append a trace of every connection to FILE", &Options::DebugFile, true),
      Text("--cgi-bin", "DIR", "answer /cgi-bin/NAME with the output of the program DIR/NAME", &Options::CgiBin,
           true),
      {"--isapi", "/PREFIX=LIB", "answer /PREFIX and what is below it with the ISAPI extension LIB (repeatable)",
       [](Options& o, const std::string& v, std::string* e) {
         std::string prefix, library;
         // A refused value leaves Isapi as it was.
         if (!ParseIsapiFlag(v, &prefix, &library, e)) return false;
         o.Isapi.emplace_back(prefix, library);
         return true;
       }},
      {"--auth", "basic|ntlm|basic,ntlm", "require a login, checked against the system's accounts",
       [](Options& o, const std::string& v, std::string* e) {
         // Cleared first, so a second --auth replaces the first: --auth basic --auth ntlm leaves
         // only NTLM on.
         o.AuthBasic = o.AuthNtlm = false;
         // The <= lets an empty value or a trailing comma yield one empty scheme, which is
         // refused. For basic,ntlm (10 characters) from goes 0, 6, 11 and the loop ends.
         for (size_t from = 0; from <= v.size();) {
           const size_t comma = std::min(v.find(',', from), v.size());
           const std::string scheme = v.substr(from, comma - from);
           if (scheme == "basic") {
             o.AuthBasic = true;
           } else if (scheme == "ntlm") {
             o.AuthNtlm = true;
           } else {
             *e = "--auth wants basic, ntlm or basic,ntlm, not '" + v + "'";
             return false;
           }
           from = comma + 1;
         }
         return true;
       }},
      Choice("--client-cert", "required|optional", "ask TLS clients for a certificate the system trusts; needs --cert",
             &Options::ClientCert, {{"required", ClientCertMode::Required}, {"optional", ClientCertMode::Optional}}),
      Switch("--help", "print this help and exit", &Options::Help, true),
  };
  return flags;
}

const Flag* Find(const std::string& name) {
  for (const Flag& f : Flags())
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

// On false, options keeps whatever the flags before the error stored. --help does not end the
// walk, so a bad flag after it still gives an error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string name = arg, value;
    const size_t equals = arg.find('=');
    // Only arguments starting with -- are split, at the first equals sign: --isapi=/app=lib.so
    // gives the value /app=lib.so.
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
    // A switch refuses an inline value, even an empty one as in --listing=.
    if (flag->value.empty()) {
      if (inlineValue) {
        *error = name + " takes no value";
        return false;
      }
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = name + " wants a value (" + flag->value + ")";
        return false;
      }
      // Taken as it stands, even if it starts with --, and skipped by the increment so that it is
      // not read as a flag.
      value = argv[++i];
    }
    if (!flag->apply(*options, value, error)) return false;
  }
  // The tests differ exactly when one file is given without the other.
  if (options->CertFile.empty() != options->KeyFile.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  // CertFile and KeyFile are both set or both empty by now, so one test covers the pair.
  if (options->ClientCert != ClientCertMode::Off && options->CertFile.empty()) {
    *error = "--client-cert needs --cert and --key";
    return false;
  }
  // The server requires either every kind it checks or none.
  if (options->ClientCert == ClientCertMode::Optional && (options->AuthBasic || options->AuthNtlm)) {
    *error = "--client-cert optional does not go with --auth, which requires authentication";
    return false;
  }
  return true;
}

std::string Usage() {
  std::string text = "usage: rynweb [flags]\nServes a folder over HTTP (or HTTPS with --cert and --key).\n\n";
  for (const Flag& f : Flags()) {
    std::string left = "  " + f.name + (f.value.empty() ? "" : " " + f.value);
    // Pads to column 28, or two spaces past a longer text: "  --port N" has 10 characters and gets
    // 18 spaces, while the 30 of --auth grow to 32.
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    text += left + f.help + "\n";
  }
  return text;
}

}  // namespace rynweb
