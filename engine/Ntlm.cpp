// NTLM version 1 computations and the network logon of a client's responses.
//
// DES and MD4 are the low-level functions of libcrypto: OpenSSL 3 keeps them
// (deprecated, but not moved into the legacy provider as the EVP forms of
// these algorithms are), so no provider has to be loaded and no
// configuration file is needed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/Ntlm.h"

#include <openssl/crypto.h>
#include <openssl/md4.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "rynplat/oleauto.h"

namespace {

const char kLogonProcessName[] = "Tarvolex";
const BYTE kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
constexpr size_t kMaxNameCharacters = 256;
constexpr size_t kLmPasswordLength = 14;

LSA_STRING LogonProcessString() {
  // Length 8, maximum 9: the terminator is part of the buffer.
  return LSA_STRING{8, 9, const_cast<char*>(kLogonProcessName)};
}

constexpr size_t kDecodePiece = 64;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Hands the UTF-16 text that `length` bytes of narrow text decode to in the
// ANSI code page to sink(units, count), piece by piece through a small
// buffer, so no copy of the whole text is made. A piece never ends inside a
// UTF-8 sequence: it is stretched over continuation bytes (a sequence holds
// at most three, so after four the next byte starts nothing it belongs to),
// which decodes every piece exactly as the whole text decodes.
template <class Sink>
void DecodeAnsiPieces(const char* text, size_t length, Sink sink) {
  OLECHAR units[kDecodePiece + 4];  // never more units than bytes
  for (size_t at = 0; at < length;) {
    size_t end = at + kDecodePiece < length ? at + kDecodePiece : length;
    for (int stretched = 0; end < length && stretched < 4 && IsContinuationByte(text[end]); ++stretched) ++end;
    const int n = MultiByteToWideChar(CP_ACP, 0, text + at, static_cast<int>(end - at), units,
                                      static_cast<int>(sizeof units / sizeof units[0]));
    if (n > 0 && !sink(units, static_cast<size_t>(n))) break;
    at = end;
  }
  OPENSSL_cleanse(units, sizeof units);
}

// Narrow text (ANSI code page) to UTF-16 in `out`, at most `room` code units
// and never half a surrogate pair; the number of code units.
USHORT DecodeName(const char* text, WCHAR* out, size_t room) {
  size_t n = 0;
  if (!text) return 0;
  DecodeAnsiPieces(text, std::strlen(text), [&](const OLECHAR* units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                        units[i + 1] <= 0xDFFF;
      if (n + (high ? 2 : 1) > room) return false;
      out[n++] = units[i];
      if (high) out[n++] = units[++i];
    }
    return true;
  });
  return static_cast<USHORT>(n);
}

uint16_t Read16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Write32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// UTF-16LE bytes up to a first zero character (an odd last byte is dropped).
std::u16string ReadUtf16(const BYTE* p, size_t length) {
  std::u16string text;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const char16_t c = static_cast<char16_t>(Read16(p + i));
    if (c == 0) break;
    text += c;
  }
  return text;
}

}  // namespace

// The block's layout: the request first, then the buffers in a fixed order.
static_assert(offsetof(NtlmLogonRequest, Logon) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(NtlmLogonRequest, CaseInsensitiveResponse) == 56);
static_assert(offsetof(NtlmLogonRequest, CaseSensitiveResponse) == 184);
static_assert(offsetof(NtlmLogonRequest, UserName) == 312);
static_assert(offsetof(NtlmLogonRequest, DomainName) == 824);
static_assert(offsetof(NtlmLogonRequest, Workstation) == 1336);
static_assert(offsetof(NtlmLogonRequest, LocalGroups) == 1368);
static_assert(offsetof(NtlmLogonRequest, Source) == 1380);
static_assert(sizeof(NtlmLogonRequest) == 1396);
#else
static_assert(offsetof(NtlmLogonRequest, CaseInsensitiveResponse) == 104);
static_assert(offsetof(NtlmLogonRequest, CaseSensitiveResponse) == 232);
static_assert(offsetof(NtlmLogonRequest, UserName) == 360);
static_assert(offsetof(NtlmLogonRequest, DomainName) == 872);
static_assert(offsetof(NtlmLogonRequest, Workstation) == 1384);
static_assert(offsetof(NtlmLogonRequest, LocalGroups) == 1416);
static_assert(offsetof(NtlmLogonRequest, Source) == 1440);
static_assert(sizeof(NtlmLogonRequest) == 1456);
#endif

std::array<BYTE, 8> NtlmMakeDesKey(const BYTE* key7, DES_key_schedule* schedule) {
  std::array<BYTE, 8> key;
  key[0] = key7[0];
  for (int i = 1; i < 7; ++i) key[i] = static_cast<BYTE>(key7[i - 1] << (8 - i) | key7[i] >> i);
  key[7] = static_cast<BYTE>(key7[6] << 1);
  DES_cblock& block = *reinterpret_cast<DES_cblock*>(key.data());
  DES_set_odd_parity(&block);
  if (schedule) DES_set_key(&block, schedule);
  return key;
}

void NtlmDesResponse(const BYTE* hash21, const BYTE* challenge, BYTE* response24) {
  for (int part = 0; part < 3; ++part) {
    DES_key_schedule schedule;
    std::array<BYTE, 8> key = NtlmMakeDesKey(hash21 + 7 * part, &schedule);
    DES_cblock input;  // the library's input type is not const
    std::memcpy(input, challenge, sizeof input);
    DES_ecb_encrypt(&input, reinterpret_cast<DES_cblock*>(response24 + 8 * part), &schedule, DES_ENCRYPT);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(&schedule, sizeof schedule);
  }
}

void NtlmComputeResponses(const char* password, const BYTE* challenge, BYTE* lmResponse, BYTE* ntResponse) {
  if (!password) password = "";
  size_t length = std::strlen(password);

  // LM hash: the first 14 bytes, ASCII letters upper-cased, zero-filled.
  BYTE lmPassword[kLmPasswordLength] = {};
  for (size_t i = 0; i < kLmPasswordLength && i < length; ++i) {
    BYTE c = static_cast<BYTE>(password[i]);
    lmPassword[i] = c >= 'a' && c <= 'z' ? static_cast<BYTE>(c - 'a' + 'A') : c;
  }
  BYTE lmHash[kNtlmPaddedHashLength] = {};
  for (int half = 0; half < 2; ++half) {
    DES_key_schedule schedule;
    std::array<BYTE, 8> key = NtlmMakeDesKey(lmPassword + 7 * half, &schedule);
    DES_cblock magic;
    std::memcpy(magic, kLmMagic, sizeof magic);
    DES_ecb_encrypt(&magic, reinterpret_cast<DES_cblock*>(lmHash + 8 * half), &schedule, DES_ENCRYPT);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(&schedule, sizeof schedule);
  }

  // NT hash: MD4 of the password's UTF-16 text, little-endian, fed through
  // a small buffer, so nothing can fail for want of memory.
  BYTE ntHash[kNtlmPaddedHashLength] = {};
  MD4_CTX md4;
  MD4_Init(&md4);
  BYTE wide[2 * (kDecodePiece + 4)];
  DecodeAnsiPieces(password, length, [&](const OLECHAR* units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      wide[2 * i] = static_cast<BYTE>(units[i]);
      wide[2 * i + 1] = static_cast<BYTE>(units[i] >> 8);
    }
    MD4_Update(&md4, wide, 2 * count);
    return true;
  });
  MD4_Final(ntHash, &md4);

  NtlmDesResponse(lmHash, challenge, lmResponse);
  NtlmDesResponse(ntHash, challenge, ntResponse);

  OPENSSL_cleanse(lmPassword, sizeof lmPassword);
  OPENSSL_cleanse(lmHash, sizeof lmHash);
  OPENSSL_cleanse(ntHash, sizeof ntHash);
  OPENSSL_cleanse(wide, sizeof wide);
  OPENSSL_cleanse(&md4, sizeof md4);
}

bool SetPrivilege(HANDLE token, const char* name, BOOL enable) {
  HANDLE opened = nullptr;
  if (!token) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &opened)) return false;
    token = opened;
  }
  bool ok = false;
  LUID luid;
  if (LookupPrivilegeValueA(nullptr, name, &luid)) {
    // One adjustment straight to the wanted state: never a moment in which
    // a privilege that stays enabled is switched off, which another thread
    // relying on it could notice.
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    BYTE previous[16];
    DWORD previousLength = 0;
    ok = AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, reinterpret_cast<TOKEN_PRIVILEGES*>(previous),
                               &previousLength) &&
         GetLastError() == ERROR_SUCCESS;
  }
  if (opened) CloseHandle(opened);
  return ok;
}

void NtlmBuildLogonRequest(NtlmLogonRequest& request, const char* user, const char* domain, const BYTE* challenge,
                           const BYTE* ntResponse, const BYTE* lmResponse) {
  std::memset(&request, 0, sizeof request);
  MSV1_0_LM20_LOGON& logon = request.Logon;
  logon.MessageType = MsV1_0Lm20Logon;

  USHORT domainChars = DecodeName(domain, request.DomainName, kMaxNameCharacters);
  logon.LogonDomainName = UNICODE_STRING{static_cast<USHORT>(domainChars * 2), sizeof request.DomainName,
                                         request.DomainName};
  USHORT userChars = DecodeName(user, request.UserName, kMaxNameCharacters);
  logon.UserName = UNICODE_STRING{static_cast<USHORT>(userChars * 2), sizeof request.UserName, request.UserName};

  DWORD computerChars = sizeof request.Workstation / sizeof(WCHAR);
  if (!GetComputerNameW(request.Workstation, &computerChars)) computerChars = 0;
  logon.Workstation = UNICODE_STRING{static_cast<USHORT>(computerChars * 2), sizeof request.Workstation,
                                     request.Workstation};

  std::memcpy(logon.ChallengeToClient, challenge, kNtlmChallengeLength);
  std::memcpy(request.CaseSensitiveResponse, ntResponse, kNtlmResponseLength);
  logon.CaseSensitiveChallengeResponse =
      STRING{kNtlmResponseLength, sizeof request.CaseSensitiveResponse,
             reinterpret_cast<char*>(request.CaseSensitiveResponse)};
  std::memcpy(request.CaseInsensitiveResponse, lmResponse, kNtlmResponseLength);
  logon.CaseInsensitiveChallengeResponse =
      STRING{kNtlmResponseLength, sizeof request.CaseInsensitiveResponse,
             reinterpret_cast<char*>(request.CaseInsensitiveResponse)};
  logon.ParameterControl = MSV1_0_DONT_TRY_GUEST_ACCOUNT | MSV1_0_ALLOW_SERVER_TRUST_ACCOUNT;

  request.LocalGroups.GroupCount = 0;
  std::memcpy(request.Source.SourceName, kLogonProcessName, TOKEN_SOURCE_LENGTH);
}

bool NtNetworkLogon(const char* user, const char* domain, const BYTE* challenge, const BYTE* ntResponse,
                    const BYTE* lmResponse) {
  if (!challenge || !ntResponse || !lmResponse) return false;
  // The privilege of a trusted logon process; it stays enabled.
  if (!SetPrivilege(nullptr, SE_TCB_NAME, TRUE)) return false;

  // A failed registration leaves no handle, and the logon below then fails.
  LSA_STRING processName = LogonProcessString();
  HANDLE lsa = nullptr;
  LSA_OPERATIONAL_MODE mode = 0;
  LsaRegisterLogonProcess(&processName, &lsa, &mode);

  NtlmLogonRequest request;
  NtlmBuildLogonRequest(request, user, domain, challenge, ntResponse, lmResponse);

  LSA_STRING origin = LogonProcessString();
  void* profile = nullptr;
  ULONG profileLength = 0;
  LUID logonId{};
  HANDLE token = nullptr;
  QUOTA_LIMITS quotas{};
  NTSTATUS subStatus = 0;
  NTSTATUS status = LsaLogonUser(lsa, &origin, Network, MSV1_0_PACKAGE_ID, &request, sizeof request,
                                 &request.LocalGroups, &request.Source, &profile, &profileLength, &logonId, &token,
                                 &quotas, &subStatus);
  bool accepted = status == STATUS_SUCCESS && subStatus == STATUS_SUCCESS;

  if (profile) LsaFreeReturnBuffer(profile);
  if (token) CloseHandle(token);
  if (lsa) LsaDeregisterLogonProcess(lsa);
  OPENSSL_cleanse(&request, sizeof request);
  return accepted;
}

void NtlmBuildChallengeMessage(const BYTE* challenge, BYTE* message) {
  std::memset(message, 0, kNtlmChallengeMessageLength);
  std::memcpy(message, "NTLMSSP", 8);  // with its zero byte
  Write32(message + 8, 2);
  // Target name: length and maximum length 0, offset 40 (the end).
  Write32(message + 16, kNtlmChallengeMessageLength);
  Write32(message + 20, kNtlmChallengeFlags);
  std::memcpy(message + 24, challenge, kNtlmChallengeLength);
}

bool NtlmSecurityBuffer(const BYTE* message, size_t size, size_t field, const BYTE** data, size_t* length) {
  if (field > size || size - field < 8) return false;
  const uint64_t n = Read16(message + field);
  const uint64_t offset = Read32(message + field + 4);
  if (offset + n > size) return false;
  *data = message + offset;
  *length = static_cast<size_t>(n);
  return true;
}

NtlmMessageType NtlmParseMessage(const BYTE* message, size_t size, NtlmMessage* out) {
  *out = NtlmMessage();
  if (!message || size < 32) return NtlmMessageType::Malformed;
  const BYTE* p;
  size_t n;
  NtlmMessage m;
  switch (message[8]) {
    case 1: {
      if (!NtlmSecurityBuffer(message, size, 16, &p, &n)) return NtlmMessageType::Malformed;
      m.OemDomain.assign(reinterpret_cast<const char*>(p), n);
      // The workstation is checked, not kept.
      if (!NtlmSecurityBuffer(message, size, 24, &p, &n)) return NtlmMessageType::Malformed;
      m.Type = NtlmMessageType::Negotiate;
      break;
    }
    case 3: {
      if (size < 64) return NtlmMessageType::Malformed;
      if (!NtlmSecurityBuffer(message, size, 28, &p, &n)) return NtlmMessageType::Malformed;
      m.Domain = ReadUtf16(p, n);
      if (!NtlmSecurityBuffer(message, size, 36, &p, &n)) return NtlmMessageType::Malformed;
      m.User = ReadUtf16(p, n);
      if (!NtlmSecurityBuffer(message, size, 12, &p, &n) || n > kNtlmResponseLength) return NtlmMessageType::Malformed;
      std::memcpy(m.LmResponse, p, n);
      if (!NtlmSecurityBuffer(message, size, 20, &p, &n)) return NtlmMessageType::Malformed;
      std::memcpy(m.NtResponse, p, n < kNtlmResponseLength ? n : kNtlmResponseLength);
      m.Type = NtlmMessageType::Authenticate;
      break;
    }
    default:
      return NtlmMessageType::Malformed;
  }
  *out = std::move(m);
  return out->Type;
}
