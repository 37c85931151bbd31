// CrackURL over any request target: every part it reports is a piece of the
// target, the path is "/" plus the rest of it, and untouched outputs keep
// their values.
#include <climits>
#include <string>

#include "FuzzTarget.h"
#include "common/BstrString.h"
#include "objects/WebRequest.h"

namespace {

// The ANSI bytes of a text; the ANSI page gives back every byte it took.
std::string Bytes(CBstrString& s) {
  int length = 0;
  const char* p = s.ToMultiByte(0, &length);
  return std::string(p, static_cast<size_t>(length));
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

RYN_FUZZ_TARGET(crack_url) {
  // The engine hands over a NUL-terminated line.
  const std::string target(reinterpret_cast<const char*>(data), size);
  const char* text = target.c_str();
  const std::string t(text);

  int secure = -7, port = -7;
  // A lone high surrogate: no text decoded from bytes can hold one.
  const char16_t unset[] = {0xD800, 0};
  CBstrString user(unset), password(unset), host(unset), path(unset);
  CrackURL(text, &secure, &user, &password, &host, &port, &path);

  FUZZ_CHECK(secure == -7 || secure == 0 || secure == 1);
  FUZZ_CHECK(port == -7 || port >= 0);

  const std::string p = Bytes(path);
  FUZZ_CHECK(!p.empty() && p[0] == '/');
  FUZZ_CHECK(EndsWith(t, p.substr(1)));

  const std::string h = Bytes(host);
  FUZZ_CHECK(t.find(h) != std::string::npos);
  FUZZ_CHECK(h.find('/') == std::string::npos);

  const bool userSet = !(user == unset);
  const bool passwordSet = !(password == unset);
  if (passwordSet) FUZZ_CHECK(userSet);
  if (userSet) {
    // Credentials exist only behind a scheme separator and before an "@".
    const std::string u = Bytes(user);
    FUZZ_CHECK(t.find("://") != std::string::npos);
    FUZZ_CHECK(t.find(u + (passwordSet ? ":" + Bytes(password) : std::string()) + "@") != std::string::npos);
  }
  if (secure == 1) FUZZ_CHECK(port != -7);

  // No output is required.
  CrackURL(text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}
