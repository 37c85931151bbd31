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

namespace {

const char kLogonProcessName[] = "Tarvolex";
const BYTE kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
constexpr size_t kMaxNameCharacters = 256;
constexpr size_t kLmPasswordLength = 14;

LSA_STRING LogonProcessString() {
  // Length 8, maximum 9: the terminator is part of the buffer.
  return LSA_STRING{8, 9, const_cast<char*>(kLogonProcessName)};
}

// Narrow text to UTF-16, one code unit per byte; the number of characters.
USHORT WidenBytes(const char* text, WCHAR* out, size_t room) {
  size_t n = 0;
  if (text) {
    for (; n < room && text[n]; ++n) out[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
  }
  return static_cast<USHORT>(n);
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

  // NT hash: MD4 of the password with each byte widened to a UTF-16 code
  // unit. Fed through a small buffer, so no copy of the whole password is
  // needed and nothing can fail for want of memory.
  BYTE ntHash[kNtlmPaddedHashLength] = {};
  MD4_CTX md4;
  MD4_Init(&md4);
  BYTE wide[128];
  for (size_t done = 0; done < length;) {
    size_t n = 0;
    for (; n < sizeof wide / 2 && done < length; ++n, ++done) {
      wide[2 * n] = static_cast<BYTE>(password[done]);
      wide[2 * n + 1] = 0;
    }
    MD4_Update(&md4, wide, 2 * n);
  }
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

  USHORT domainChars = WidenBytes(domain, request.DomainName, kMaxNameCharacters);
  logon.LogonDomainName = UNICODE_STRING{static_cast<USHORT>(domainChars * 2), sizeof request.DomainName,
                                         request.DomainName};
  USHORT userChars = WidenBytes(user, request.UserName, kMaxNameCharacters);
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
