// The process token with its privileges, the computer name and the local
// security authority's network logon (package MSV1_0) against an account
// file of NT password hashes in the smbpasswd format.
//
// The account file is read afresh at every logon, so a host or a test may
// change it at any time; its lines, hashes and the expected responses are
// wiped from memory after use and never written anywhere.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "../win/kernel.h"
#include "rynplat/security.h"

namespace {

using ryn::plat::InsertHandle;
using ryn::plat::KernelObject;
using ryn::plat::LookupHandleAs;

// ---------------------------------------------------------------------------
// Privileges: the table's index is the LUID's low part.

constexpr const char* kPrivilegeNames[] = {
    nullptr,
    nullptr,
    "SeCreateTokenPrivilege",
    "SeAssignPrimaryTokenPrivilege",
    "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeMachineAccountPrivilege",
    "SeTcbPrivilege",
    "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege",
    "SeLoadDriverPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeBackupPrivilege",
    "SeRestorePrivilege",
    "SeShutdownPrivilege",
    "SeDebugPrivilege",
    "SeAuditPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeUndockPrivilege",
    "SeSyncAgentPrivilege",
    "SeEnableDelegationPrivilege",
    "SeManageVolumePrivilege",
    "SeImpersonatePrivilege",
    "SeCreateGlobalPrivilege",
};
constexpr DWORD kPrivilegeCount = sizeof kPrivilegeNames / sizeof kPrivilegeNames[0];
constexpr DWORD kTcbPrivilege = 7;

// The one process token: a bit per privilege, set when enabled.
std::mutex g_tokenLock;
uint64_t g_enabledPrivileges = 0;

bool IsTablePrivilege(const LUID& luid) {
  return luid.HighPart == 0 && luid.LowPart < kPrivilegeCount && kPrivilegeNames[luid.LowPart];
}

class TokenObject final : public KernelObject {
 public:
  explicit TokenObject(DWORD access) : access_(access) {}
  DWORD Access() const { return access_; }

 private:
  DWORD access_;
};

bool TcbEnabled() {
  std::lock_guard g(g_tokenLock);
  return (g_enabledPrivileges >> kTcbPrivilege) & 1;
}

// ---------------------------------------------------------------------------
// Handles of logon process connections (not kernel handles).

std::mutex g_lsaLock;
std::unordered_set<uintptr_t> g_lsaHandles;
uintptr_t g_nextLsaHandle = 0x4C534100;
std::atomic<DWORD> g_nextLogonId{0x10000};

bool IsLsaHandle(HANDLE h) {
  std::lock_guard g(g_lsaLock);
  return g_lsaHandles.count(reinterpret_cast<uintptr_t>(h)) != 0;
}

// ---------------------------------------------------------------------------
// The account file.

struct Account {
  bool found = false;
  bool hasNtHash = false;
  BYTE ntHash[16] = {};
  std::string flags;  // the letters between the brackets, or empty
  ~Account() { OPENSSL_cleanse(ntHash, sizeof ntHash); }
};

bool EqualsNoCase(const char* a, size_t n, const std::string& b) {
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// 32 hex digits; "NO PASSWORD..." and "XXXX..." (no or disabled hash) fail.
bool ParseHash(const char* p, size_t n, BYTE* out) {
  if (n != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(p[2 * i]));
    int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(p[2 * i + 1]));
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<BYTE>(hi << 4 | lo);
  }
  return true;
}

// Fills `account` from the first line whose name matches (ASCII case
// ignored). Lines: name:uid:LM hash:NT hash:[flags]:LCT-...: ; '#' starts a
// comment line. Files of the older format without flags are read too.
void FindAccount(const std::string& user, Account& account) {
  const char* path = std::getenv("RYN_SMBPASSWD_FILE");
  if (!path || !*path) return;
  FILE* f = std::fopen(path, "re");
  if (!f) return;
  // Our own stream buffer and a line buffer that rarely needs to grow, so
  // that both can be wiped.
  char streamBuffer[4096];
  setvbuf(f, streamBuffer, _IOFBF, sizeof streamBuffer);
  size_t room = 1024;
  char* line = static_cast<char*>(std::malloc(room));
  if (!line) room = 0;
  ssize_t n;
  while ((n = getline(&line, &room, f)) >= 0) {
    const char* fields[6] = {};
    size_t lengths[6] = {};
    size_t count = 0;
    const char* p = line;
    const char* end = line + n;
    while (end > p && (end[-1] == '\n' || end[-1] == '\r')) --end;
    if (p == end || *p == '#') continue;
    while (count < 6) {
      const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
      fields[count] = p;
      lengths[count] = static_cast<size_t>((colon ? colon : end) - p);
      ++count;
      if (!colon) break;
      p = colon + 1;
    }
    if (count < 4 || !EqualsNoCase(fields[0], lengths[0], user)) continue;
    account.found = true;
    account.hasNtHash = ParseHash(fields[3], lengths[3], account.ntHash);
    if (count >= 5 && lengths[4] >= 2 && fields[4][0] == '[') {
      const char* close = static_cast<const char*>(std::memchr(fields[4], ']', lengths[4]));
      if (close) account.flags.assign(fields[4] + 1, close);
    }
    break;
  }
  if (line) {
    OPENSSL_cleanse(line, room);
    std::free(line);
  }
  std::fclose(f);
  OPENSSL_cleanse(streamBuffer, sizeof streamBuffer);
}

// The NTLM version 1 response of a 16-byte hash: the challenge encrypted
// under the three 7-byte thirds of the hash padded to 21 bytes.
void ChallengeResponse(const BYTE* hash16, const BYTE* challenge, BYTE* out24) {
  BYTE padded[21] = {};
  std::memcpy(padded, hash16, 16);
  for (int part = 0; part < 3; ++part) {
    const BYTE* k = padded + 7 * part;
    DES_cblock key;
    DES_key_schedule schedule;
    for (int i = 0; i < 8; ++i) {
      // Bits 7i..7i+6 of the 56, in the upper seven positions.
      int bit = 7 * i;
      unsigned v = static_cast<unsigned>(k[bit / 8]) << 8 | (bit / 8 + 1 < 7 ? k[bit / 8 + 1] : 0);
      key[i] = static_cast<BYTE>(((v >> (9 - bit % 8)) & 0x7F) << 1);
    }
    DES_set_odd_parity(&key);
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock input;
    std::memcpy(input, challenge, sizeof input);
    DES_ecb_encrypt(&input, reinterpret_cast<DES_cblock*>(out24 + 8 * part), &schedule, DES_ENCRYPT);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&schedule, sizeof schedule);
  }
  OPENSSL_cleanse(padded, sizeof padded);
}

// A counted string of the request: inside the block, length within its
// maximum. An empty one may have no buffer.
bool InBlock(const BYTE* block, ULONG blockLength, USHORT length, USHORT maximum, const void* buffer,
             const BYTE** out) {
  *out = nullptr;
  if (length > maximum) return false;
  if (length == 0) return true;
  uintptr_t start = reinterpret_cast<uintptr_t>(block), p = reinterpret_cast<uintptr_t>(buffer);
  if (p < start || p - start > blockLength || blockLength - (p - start) < length) return false;
  *out = static_cast<const BYTE*>(buffer);
  return true;
}

// UTF-16 (little-endian bytes, possibly unaligned) to UTF-8; false for a
// lone surrogate.
bool Utf16ToUtf8(const BYTE* p, size_t bytes, std::string& out) {
  out.clear();
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint32_t c = p[i] | p[i + 1] << 8;
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c > 0xDBFF || i + 3 >= bytes) return false;
      uint32_t low = p[i + 2] | p[i + 3] << 8;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// Checks the request against the account file; the status and sub-status
// of the logon.
NTSTATUS CheckLogon(const MSV1_0_LM20_LOGON& logon, const BYTE* block, ULONG blockLength, NTSTATUS* subStatus) {
  const BYTE *userName, *domainName, *workstation, *ntResponse, *lmResponse;
  const auto& u = logon.UserName;
  const auto& d = logon.LogonDomainName;
  const auto& w = logon.Workstation;
  const auto& nt = logon.CaseSensitiveChallengeResponse;
  const auto& lm = logon.CaseInsensitiveChallengeResponse;
  if (!InBlock(block, blockLength, u.Length, u.MaximumLength, u.Buffer, &userName) ||
      !InBlock(block, blockLength, d.Length, d.MaximumLength, d.Buffer, &domainName) ||
      !InBlock(block, blockLength, w.Length, w.MaximumLength, w.Buffer, &workstation) ||
      !InBlock(block, blockLength, nt.Length, nt.MaximumLength, nt.Buffer, &ntResponse) ||
      !InBlock(block, blockLength, lm.Length, lm.MaximumLength, lm.Buffer, &lmResponse) || (u.Length & 1) ||
      (d.Length & 1) || (w.Length & 1))
    return STATUS_INVALID_PARAMETER;

  std::string user;
  Account account;
  if (u.Length > 0 && Utf16ToUtf8(userName, u.Length, user)) FindAccount(user, account);
  if (!account.found) {
    *subStatus = STATUS_NO_SUCH_USER;
    return STATUS_LOGON_FAILURE;
  }
  // Only the NT response is accepted; the LM one is too weak to trust.
  bool match = false;
  if (account.hasNtHash && nt.Length == 24) {
    BYTE expected[24];
    ChallengeResponse(account.ntHash, logon.ChallengeToClient, expected);
    match = CRYPTO_memcmp(expected, ntResponse, sizeof expected) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
  }
  if (!match) {
    *subStatus = STATUS_WRONG_PASSWORD;
    return STATUS_LOGON_FAILURE;
  }
  const std::string& flags = account.flags;
  auto has = [&](char c) { return flags.find(c) != std::string::npos; };
  if (has('D')) {
    *subStatus = STATUS_ACCOUNT_DISABLED;
    return STATUS_ACCOUNT_RESTRICTION;
  }
  if (has('L')) return STATUS_ACCOUNT_LOCKED_OUT;
  if (has('I')) return STATUS_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT;
  if (has('W') && !(logon.ParameterControl & MSV1_0_ALLOW_WORKSTATION_TRUST_ACCOUNT))
    return STATUS_NOLOGON_WORKSTATION_TRUST_ACCOUNT;
  if (has('S') && !(logon.ParameterControl & MSV1_0_ALLOW_SERVER_TRUST_ACCOUNT))
    return STATUS_NOLOGON_SERVER_TRUST_ACCOUNT;
  return STATUS_SUCCESS;
}

bool ValidLsaString(const LSA_STRING* s) {
  return s && s->Buffer && s->Length > 0 && s->Length <= s->MaximumLength;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Tokens and privileges

RYNPLAT_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = InsertHandle(std::make_shared<TokenObject>(desiredAccess));
  return TRUE;
}

RYNPLAT_API BOOL WINAPI LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid) {
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (systemName && *systemName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  for (DWORD i = 0; i < kPrivilegeCount; ++i) {
    if (kPrivilegeNames[i] && strcasecmp(kPrivilegeNames[i], name) == 0) {
      luid->LowPart = i;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

RYNPLAT_API BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                                              DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                                              DWORD* returnLength) {
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(object->Access() & TOKEN_ADJUST_PRIVILEGES) || (previousState && !(object->Access() & TOKEN_QUERY))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!disableAllPrivileges && !newState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(g_tokenLock);
  uint64_t after = g_enabledPrivileges;
  bool notAll = false;
  if (disableAllPrivileges) {
    after = 0;
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
      if (entry.Attributes & SE_PRIVILEGE_REMOVED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      if (!IsTablePrivilege(entry.Luid)) {
        notAll = true;
        continue;
      }
      uint64_t bit = uint64_t{1} << entry.Luid.LowPart;
      after = entry.Attributes & SE_PRIVILEGE_ENABLED ? after | bit : after & ~bit;
    }
  }
  uint64_t changed = after ^ g_enabledPrivileges;
  if (previousState) {
    DWORD n = static_cast<DWORD>(__builtin_popcountll(changed));
    DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + n * sizeof(LUID_AND_ATTRIBUTES));
    if (returnLength) *returnLength = needed;
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previousState->PrivilegeCount = n;
    LUID_AND_ATTRIBUTES* out = previousState->Privileges;
    for (DWORD i = 0; i < kPrivilegeCount; ++i) {
      if (!((changed >> i) & 1)) continue;
      out->Luid = LUID{i, 0};
      out->Attributes = (g_enabledPrivileges >> i) & 1 ? SE_PRIVILEGE_ENABLED : 0;
      ++out;
    }
  }
  g_enabledPrivileges = after;
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

RYNPLAT_API BOOL WINAPI GetComputerNameW(LPWSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  DWORD n = 0;
  while (n < MAX_COMPUTERNAME_LENGTH && host[n] && host[n] != '.') ++n;
  if (!buffer || *size < n + 1) {
    *size = n + 1;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  for (DWORD i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    buffer[i] = static_cast<WCHAR>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  buffer[n] = 0;
  *size = n;
  return TRUE;
}

// ---------------------------------------------------------------------------
// The local security authority

RYNPLAT_API NTSTATUS WINAPI LsaRegisterLogonProcess(PLSA_STRING logonProcessName, HANDLE* lsaHandle,
                                                    PLSA_OPERATIONAL_MODE securityMode) {
  if (lsaHandle) *lsaHandle = nullptr;
  if (!ValidLsaString(logonProcessName) || logonProcessName->Length > 127 || !lsaHandle || !securityMode)
    return STATUS_INVALID_PARAMETER;
  if (!TcbEnabled()) return STATUS_PRIVILEGE_NOT_HELD;
  *securityMode = 0;
  std::lock_guard g(g_lsaLock);
  uintptr_t h = g_nextLsaHandle++;
  g_lsaHandles.insert(h);
  *lsaHandle = reinterpret_cast<HANDLE>(h);
  return STATUS_SUCCESS;
}

RYNPLAT_API NTSTATUS WINAPI LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName,
                                                           ULONG* authenticationPackage) {
  if (!IsLsaHandle(lsaHandle)) return STATUS_INVALID_HANDLE;
  if (!ValidLsaString(packageName) || !authenticationPackage) return STATUS_INVALID_PARAMETER;
  std::string name(packageName->Buffer, packageName->Length);
  if (name != MSV1_0_PACKAGE_NAME && name != "MSV1_0") return STATUS_NO_SUCH_PACKAGE;
  *authenticationPackage = MSV1_0_PACKAGE_ID;
  return STATUS_SUCCESS;
}

RYNPLAT_API NTSTATUS WINAPI LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                                         ULONG authenticationPackage, void* authenticationInformation,
                                         ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups,
                                         PTOKEN_SOURCE sourceContext, void** profileBuffer,
                                         ULONG* profileBufferLength, PLUID logonId, HANDLE* token,
                                         PQUOTA_LIMITS quotas, PNTSTATUS subStatus) {
  if (profileBuffer) *profileBuffer = nullptr;
  if (profileBufferLength) *profileBufferLength = 0;
  if (token) *token = nullptr;
  if (subStatus) *subStatus = STATUS_SUCCESS;
  if (logonId) *logonId = LUID{0, 0};
  if (quotas) std::memset(quotas, 0, sizeof *quotas);
  if (!IsLsaHandle(lsaHandle)) return STATUS_INVALID_HANDLE;
  if (!ValidLsaString(originName) || !sourceContext || !profileBuffer || !profileBufferLength || !logonId ||
      !token || !quotas || !subStatus || !authenticationInformation)
    return STATUS_INVALID_PARAMETER;
  if (authenticationPackage != MSV1_0_PACKAGE_ID) return STATUS_NO_SUCH_PACKAGE;
  if (logonType != Network) return STATUS_NOT_SUPPORTED;
  if (authenticationInformationLength < sizeof(MSV1_0_LM20_LOGON)) return STATUS_INVALID_PARAMETER;
  // Local groups would only add to the token, which carries no groups here.
  (void)localGroups;

  MSV1_0_LM20_LOGON logon;
  std::memcpy(&logon, authenticationInformation, sizeof logon);
  if (logon.MessageType != MsV1_0Lm20Logon) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckLogon(logon, static_cast<const BYTE*>(authenticationInformation),
                               authenticationInformationLength, subStatus);
  OPENSSL_cleanse(&logon, sizeof logon);
  if (status != STATUS_SUCCESS) return status;

  auto* profile = static_cast<MSV1_0_LM20_LOGON_PROFILE*>(std::calloc(1, sizeof(MSV1_0_LM20_LOGON_PROFILE)));
  if (!profile) return STATUS_NO_MEMORY;
  profile->MessageType = MsV1_0Lm20LogonProfile;
  profile->KickOffTime = INT64_MAX;  // never
  profile->LogoffTime = INT64_MAX;
  *profileBuffer = profile;
  *profileBufferLength = sizeof *profile;
  *logonId = LUID{g_nextLogonId.fetch_add(1), 0};
  *token = InsertHandle(std::make_shared<TokenObject>(TOKEN_ALL_ACCESS));
  return STATUS_SUCCESS;
}

RYNPLAT_API NTSTATUS WINAPI LsaFreeReturnBuffer(void* buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}

RYNPLAT_API NTSTATUS WINAPI LsaDeregisterLogonProcess(HANDLE lsaHandle) {
  std::lock_guard g(g_lsaLock);
  return g_lsaHandles.erase(reinterpret_cast<uintptr_t>(lsaHandle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

}  // extern "C"
