// Security services: the random source, certificate contexts, the system
// trust store and the store of private keys that only the system holds.
#pragma once

#include <openssl/types.h>

#include "rynplat/types.h"

// ---------------------------------------------------------------------------
// Random numbers. Only verify contexts (no key container) exist; the bytes
// come from the kernel's random source and nothing weaker is ever used.

typedef ULONG_PTR HCRYPTPROV;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

extern "C" {
RYNPLAT_API BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType,
                                             DWORD flags);
RYNPLAT_API BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);
RYNPLAT_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
}

// ---------------------------------------------------------------------------
// Certificate contexts: a DER-encoded certificate held by the layer.

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;   // not decoded by this layer; always NULL
  void* hCertStore;  // contexts made here belong to no store; NULL
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

extern "C" {
// Copies the bytes; fails (NULL) unless they are exactly one X.509
// certificate in DER.
RYNPLAT_API PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length);
RYNPLAT_API BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context);
}

// ---------------------------------------------------------------------------
// The system's trusted certificates (the "Root" and "CA" stores): the
// certificates of OpenSSL's default verify paths, which honour SSL_CERT_FILE
// and SSL_CERT_DIR. Loaded at the first call and shared by the process.

extern "C" {
// One new reference for the caller (X509_STORE_free), or NULL.
RYNPLAT_API X509_STORE* RynSystemTrustStore(void);
}

// ---------------------------------------------------------------------------
// Keys held by the system: the host registers a key file for a certificate;
// the store keys it by the certificate's SHA-256 fingerprint and hands out an
// ordinary key object. Key files are PEM and unencrypted (no pass phrase is
// ever asked for); a key must match its certificate.

extern "C" {
// Each registration holds the key until it is unregistered; the key goes
// with the last one.
RYNPLAT_API BOOL RynRegisterCertificateKey(const BYTE* certDer, DWORD certLength, LPCSTR keyFile);
RYNPLAT_API BOOL RynUnregisterCertificateKey(const BYTE* certDer, DWORD certLength);
// The bytes of a file with secret text (a key) in a secure memory BIO, which
// wipes them when freed (BIO_free); no other copy is left in memory. NULL
// when the file cannot be read or is larger than 1 MiB.
RYNPLAT_API BIO* RynReadSecretFile(LPCSTR path);
// One new reference for the caller (EVP_PKEY_free), or NULL when no key is
// registered for the certificate.
RYNPLAT_API EVP_PKEY* RynAcquireCertificateKey(const BYTE* certDer, DWORD certLength);
}

// ---------------------------------------------------------------------------
// Access tokens and privileges. There is one process token; every privilege
// of the layer's table is held by it and starts disabled. OpenProcessToken
// accepts only the current process (GetCurrentProcess); the token is a
// kernel handle that CloseHandle closes.

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;

typedef void* PSID;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
typedef TOKEN_GROUPS* PTOKEN_GROUPS;

constexpr size_t TOKEN_SOURCE_LENGTH = 8;
struct TOKEN_SOURCE {
  CHAR SourceName[TOKEN_SOURCE_LENGTH];  // no terminator needed
  LUID SourceIdentifier;
};
typedef TOKEN_SOURCE* PTOKEN_SOURCE;

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

#define SE_TCB_NAME "SeTcbPrivilege"

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

extern "C" {
RYNPLAT_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Local system only (systemName NULL or empty); names compare without case.
// FALSE with ERROR_NO_SUCH_PRIVILEGE for a name the table lacks.
RYNPLAT_API BOOL WINAPI LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
// Sets the attributes of the listed privileges (or disables all). The token
// needs TOKEN_ADJUST_PRIVILEGES, and TOKEN_QUERY when the previous state is
// asked for; that state lists the privileges whose state changed. Success
// sets the last error to ERROR_SUCCESS, or to ERROR_NOT_ALL_ASSIGNED (still
// TRUE) when a listed privilege is not held.
RYNPLAT_API BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                                              DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                                              DWORD* returnLength);

// The NetBIOS-style name of this computer: the host name up to its first
// dot, ASCII upper-cased, at most MAX_COMPUTERNAME_LENGTH characters. *size
// is the room in characters; on success it is set to the length without the
// terminator, on ERROR_BUFFER_OVERFLOW to the room needed.
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
RYNPLAT_API BOOL WINAPI GetComputerNameW(LPWSTR buffer, DWORD* size);
}

// ---------------------------------------------------------------------------
// The local security authority: a trusted logon process may ask it to check
// a network logon of the authentication package MSV1_0. The account database
// is a file of NT password hashes in the smbpasswd format
// (name:uid:LM hash:NT hash:[flags]:LCT-...:), at the path in the environment
// variable RYN_SMBPASSWD_FILE; a missing variable or file lets every account
// fail. Names compare without ASCII case, the domain is not examined (the
// file is the one local database), and only the case-sensitive (NT)
// response is accepted. Accounts flagged D (disabled) or L (locked), and
// trust accounts the request does not allow, are refused.

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG LSA_OPERATIONAL_MODE;
typedef LSA_OPERATIONAL_MODE* PLSA_OPERATIONAL_MODE;

constexpr NTSTATUS ntstatus_(uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus_(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus_(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = ntstatus_(0xC0000017);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = ntstatus_(0xC0000061);
constexpr NTSTATUS STATUS_NO_SUCH_USER = ntstatus_(0xC0000064);
constexpr NTSTATUS STATUS_WRONG_PASSWORD = ntstatus_(0xC000006A);
constexpr NTSTATUS STATUS_LOGON_FAILURE = ntstatus_(0xC000006D);
constexpr NTSTATUS STATUS_ACCOUNT_RESTRICTION = ntstatus_(0xC000006E);
constexpr NTSTATUS STATUS_ACCOUNT_DISABLED = ntstatus_(0xC0000072);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus_(0xC00000BB);
constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = ntstatus_(0xC00000FE);
constexpr NTSTATUS STATUS_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT = ntstatus_(0xC0000198);
constexpr NTSTATUS STATUS_NOLOGON_WORKSTATION_TRUST_ACCOUNT = ntstatus_(0xC0000199);
constexpr NTSTATUS STATUS_NOLOGON_SERVER_TRUST_ACCOUNT = ntstatus_(0xC000019A);
constexpr NTSTATUS STATUS_ACCOUNT_LOCKED_OUT = ntstatus_(0xC0000234);

struct LSA_STRING {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  CHAR* Buffer;
};
typedef LSA_STRING* PLSA_STRING;
typedef LSA_STRING STRING;

struct UNICODE_STRING {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  WCHAR* Buffer;
};

enum SECURITY_LOGON_TYPE { Interactive = 2, Network = 3, Batch = 4, Service = 5 };

struct QUOTA_LIMITS {
  size_t PagedPoolLimit;
  size_t NonPagedPoolLimit;
  size_t MinimumWorkingSetSize;
  size_t MaximumWorkingSetSize;
  size_t PagefileLimit;
  LONGLONG TimeLimit;
};
typedef QUOTA_LIMITS* PQUOTA_LIMITS;

#define MSV1_0_PACKAGE_NAME "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0"
constexpr ULONG MSV1_0_PACKAGE_ID = 2;  // what LsaLookupAuthenticationPackage gives for it

enum MSV1_0_LOGON_SUBMIT_TYPE { MsV1_0InteractiveLogon = 2, MsV1_0Lm20Logon = 3, MsV1_0NetworkLogon = 4 };
enum MSV1_0_PROFILE_BUFFER_TYPE { MsV1_0InteractiveProfile = 2, MsV1_0Lm20LogonProfile = 3 };

constexpr ULONG MSV1_0_CHALLENGE_LENGTH = 8;
constexpr ULONG MSV1_0_CLEARTEXT_PASSWORD_ALLOWED = 0x02;
constexpr ULONG MSV1_0_DONT_TRY_GUEST_ACCOUNT = 0x10;
constexpr ULONG MSV1_0_ALLOW_SERVER_TRUST_ACCOUNT = 0x20;
constexpr ULONG MSV1_0_ALLOW_WORKSTATION_TRUST_ACCOUNT = 0x800;

// A network logon with the client's responses to a challenge. The Buffer
// fields point into the same submitted block (LsaLogonUser checks that they
// lie inside it).
struct MSV1_0_LM20_LOGON {
  MSV1_0_LOGON_SUBMIT_TYPE MessageType;
  UNICODE_STRING LogonDomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Workstation;
  BYTE ChallengeToClient[MSV1_0_CHALLENGE_LENGTH];
  STRING CaseSensitiveChallengeResponse;    // the NT response
  STRING CaseInsensitiveChallengeResponse;  // the LM response
  ULONG ParameterControl;
};

// The profile of a successful network logon (LsaFreeReturnBuffer frees it).
struct MSV1_0_LM20_LOGON_PROFILE {
  MSV1_0_PROFILE_BUFFER_TYPE MessageType;
  LONGLONG KickOffTime;
  LONGLONG LogoffTime;
  ULONG UserFlags;
  BYTE UserSessionKey[16];  // not provided: zero
  UNICODE_STRING LogonDomainName;
  BYTE LanmanSessionKey[8];  // not provided: zero
  UNICODE_STRING LogonServer;
  UNICODE_STRING UserParameters;
};

extern "C" {
// Needs SeTcbPrivilege enabled in the process token. The handle is closed
// by LsaDeregisterLogonProcess (not CloseHandle).
RYNPLAT_API NTSTATUS WINAPI LsaRegisterLogonProcess(PLSA_STRING logonProcessName, HANDLE* lsaHandle,
                                                    PLSA_OPERATIONAL_MODE securityMode);
RYNPLAT_API NTSTATUS WINAPI LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName,
                                                           ULONG* authenticationPackage);
// Network logons of MSV1_0 with an MSV1_0_LM20_LOGON block only. On success
// the profile, its length, a new logon id, a token (CloseHandle) and zero
// quotas are returned; on failure the status tells why and *subStatus may
// refine it (STATUS_NO_SUCH_USER, STATUS_WRONG_PASSWORD,
// STATUS_ACCOUNT_DISABLED); nothing is returned that needs releasing.
RYNPLAT_API NTSTATUS WINAPI LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                                         ULONG authenticationPackage, void* authenticationInformation,
                                         ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups,
                                         PTOKEN_SOURCE sourceContext, void** profileBuffer,
                                         ULONG* profileBufferLength, PLUID logonId, HANDLE* token,
                                         PQUOTA_LIMITS quotas, PNTSTATUS subStatus);
RYNPLAT_API NTSTATUS WINAPI LsaFreeReturnBuffer(void* buffer);
RYNPLAT_API NTSTATUS WINAPI LsaDeregisterLogonProcess(HANDLE lsaHandle);
}

// ---------------------------------------------------------------------------
// Logons with a known password: PAM decides, with the service "rynweb"
// (/etc/pam.d/rynweb; without that file PAM uses its "other" service). When
// the environment variable RYN_PAM_CONFDIR names a folder, the service file
// is read from there instead (tests). pam_authenticate runs silently and
// refuses empty passwords, pam_acct_mgmt must pass too; no session is opened
// and no credentials are set. The conversation answers a hidden prompt with
// the password and a visible one with the user name. PAM's delay after a
// failure is switched off: the calling thread may serve other connections.
// Only accounts of this computer: the domain must be empty, "." or the
// computer name. On success *token gets a token handle (CloseHandle); every
// failure, empty user names and passwords included, answers FALSE with
// ERROR_LOGON_FAILURE (ERROR_INVALID_PARAMETER for an unusable call).

constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

extern "C" {
RYNPLAT_API BOOL WINAPI LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType, DWORD logonProvider,
                                   HANDLE* token);
}
