// The debug-trace mask over any bytes, in any blocks: the length and every
// line end stay, a byte either stays or becomes '*', the result does not
// depend on where the blocks split, and no byte of an authorization value or
// a session id survives (found by a plain line-by-line reading).
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "server/DebugTrace.h"

namespace {

constexpr char kMarker[] = "RAZUVUZOZIZE=";

enum class Kind { Other, Secret, Cookie };

Kind KindOf(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return Kind::Other;
  std::string name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (name == "authorization" || name == "proxy-authorization") return Kind::Secret;
  if (name == "cookie" || name == "set-cookie") return Kind::Cookie;
  return Kind::Other;
}

// Marks the session ids in line[from..) at offset base of the whole input.
void MarkSessionIds(const std::string& line, size_t from, size_t base, std::vector<bool>& secret) {
  for (size_t at; (at = line.find(kMarker, from)) != std::string::npos;) {
    size_t i = at + sizeof(kMarker) - 1;
    for (; i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t' && line[i] != '\r'; ++i)
      secret[base + i] = true;
    from = i;
  }
}

// Which bytes of the input must be masked.
std::vector<bool> SecretBytes(const std::string& in) {
  std::vector<bool> secret(in.size(), false);
  Kind last = Kind::Other;
  for (size_t start = 0; start < in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string::npos) end = in.size();
    const std::string line = in.substr(start, end - start);
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t') && last != Kind::Other;
    const Kind kind = folded ? last : KindOf(line);
    const size_t valueStart = folded ? 0 : line.find(':') + 1;
    if (kind == Kind::Secret) {
      for (size_t i = valueStart; i < line.size(); ++i)
        if (line[i] != '\r') secret[start + i] = true;
    } else if (kind == Kind::Cookie) {
      MarkSessionIds(line, valueStart, start, secret);
    }
    last = kind;
    start = end + 1;
  }
  return secret;
}

}  // namespace

RYN_FUZZ_TARGET(debug_trace) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole = in;
  CDebugTraceMask mask;
  mask.Apply(whole.data(), whole.size());

  // The same bytes in blocks of 1 to 64 bytes chosen by the seed, after a
  // Reset of a mask that has seen other traffic.
  std::string split = in;
  CDebugTraceMask blocks;
  std::string noise = "Authorization: x\r\nCookie: RAZUVUZOZIZE=";
  blocks.Apply(noise.data(), noise.size());
  blocks.Reset();
  unsigned state = seed * 2654435761u + 1;
  for (size_t at = 0; at < split.size();) {
    state = state * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (state >> 16) % 64, split.size() - at);
    blocks.Apply(split.data() + at, n);
    at += n;
  }
  FUZZ_CHECK(split == whole);

  const std::vector<bool> secret = SecretBytes(in);
  FUZZ_CHECK(whole.size() == in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    FUZZ_CHECK(whole[i] == in[i] || whole[i] == '*');
    if (in[i] == '\n' || in[i] == '\r') FUZZ_CHECK(whole[i] == in[i]);
    if (secret[i]) FUZZ_CHECK(whole[i] == '*');
  }
  return 0;
}
