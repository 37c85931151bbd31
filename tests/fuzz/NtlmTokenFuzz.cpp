// An NTLM token as it comes in an authorization header: base64-decoded and
// read as a negotiate or authenticate message. Properties: the message type
// agrees with a plain reading of the size, the type byte and every security
// buffer (offset plus length in 64 bits within the message, LM at most 24
// bytes); what an authenticate message yields is exactly its buffers' bytes
// (names up to a zero character, responses cut or zero-filled to 24); a
// malformed message yields nothing; the decoded bytes encode and decode back
// to themselves.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "engine/Base64.h"
#include "engine/Ntlm.h"

namespace {

struct Buffer {
  bool inside = false;
  std::string bytes;
};

Buffer Read(const std::vector<BYTE>& m, size_t field) {
  Buffer b;
  if (m.size() < field + 8) return b;
  const uint64_t length = m[field] | m[field + 1] << 8;
  const uint64_t offset = static_cast<uint64_t>(m[field + 4]) | static_cast<uint64_t>(m[field + 5]) << 8 |
                          static_cast<uint64_t>(m[field + 6]) << 16 | static_cast<uint64_t>(m[field + 7]) << 24;
  if (offset + length > m.size()) return b;
  b.inside = true;
  b.bytes.assign(reinterpret_cast<const char*>(m.data()) + offset, length);
  return b;
}

std::u16string Name(const std::string& bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (!c) break;
    s += c;
  }
  return s;
}

std::string Response(const std::string& bytes) {
  std::string r = bytes.substr(0, 24);
  r.resize(24, '\0');
  return r;
}

}  // namespace

RYN_FUZZ_TARGET(ntlm_token) {
  std::vector<BYTE> message;
  Base64Decode(reinterpret_cast<const char*>(data), size, &message);
  FUZZ_CHECK(message.size() <= size / 4 * 3 + 3);

  NtlmMessage m;
  const NtlmMessageType type = NtlmParseMessage(message.data(), message.size(), &m);
  NtlmMessageType expected = NtlmMessageType::Malformed;
  if (message.size() >= 32 && message[8] == 1 && Read(message, 16).inside && Read(message, 24).inside)
    expected = NtlmMessageType::Negotiate;
  const Buffer lm = Read(message, 12), nt = Read(message, 20), domain = Read(message, 28), user = Read(message, 36);
  if (message.size() >= 64 && message[8] == 3 && domain.inside && user.inside && lm.inside && lm.bytes.size() <= 24 &&
      nt.inside)
    expected = NtlmMessageType::Authenticate;
  FUZZ_CHECK(type == expected);
  FUZZ_CHECK(m.Type == type);

  switch (type) {
    case NtlmMessageType::Negotiate:
      FUZZ_CHECK(m.OemDomain == Read(message, 16).bytes);
      FUZZ_CHECK(m.User.empty() && m.Domain.empty());
      break;
    case NtlmMessageType::Authenticate:
      FUZZ_CHECK(m.Domain == Name(domain.bytes));
      FUZZ_CHECK(m.User == Name(user.bytes));
      FUZZ_CHECK(std::memcmp(m.LmResponse, Response(lm.bytes).data(), 24) == 0);
      FUZZ_CHECK(std::memcmp(m.NtResponse, Response(nt.bytes).data(), 24) == 0);
      FUZZ_CHECK(m.OemDomain.empty());
      break;
    case NtlmMessageType::Malformed:
      FUZZ_CHECK(m.OemDomain.empty() && m.User.empty() && m.Domain.empty());
      break;
  }

  if (!message.empty()) {
    const std::string text = Base64Encode(message.data(), message.size());
    FUZZ_CHECK(text.size() == 4 * ((message.size() + 2) / 3));
    std::vector<BYTE> again;
    Base64Decode(text.data(), text.size(), &again);
    FUZZ_CHECK(again == message);
  }
  return 0;
}
