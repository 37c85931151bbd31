// NTLM version 1: the responses of a password to a server challenge, and the
// check of a client's responses against the system's accounts through a
// network logon at the local security authority (package MSV1_0, as the
// trusted logon process "Tarvolex").
//
// Nothing here keeps state between calls; every function may run on several
// threads at once.
#pragma once

#include <openssl/des.h>

#include <array>

#include "rynplat/security.h"
#include "rynplat/win.h"

constexpr size_t kNtlmHashLength = 16;
constexpr size_t kNtlmPaddedHashLength = 21;
constexpr size_t kNtlmChallengeLength = 8;
constexpr size_t kNtlmResponseLength = 24;

// Spreads the 56 bits of key7 over 8 bytes, 7 per byte in the upper bits,
// with odd parity in the lowest bit. When a schedule is given it is made
// from that key (no parity or weak-key check). The caller wipes the key.
std::array<BYTE, 8> NtlmMakeDesKey(const BYTE* key7, DES_key_schedule* schedule);

// DESL: the 8-byte challenge encrypted under the three 7-byte thirds of a
// 21-byte hash, 24 bytes.
void NtlmDesResponse(const BYTE* hash21, const BYTE* challenge, BYTE* response24);

// The LM and NT responses (24 bytes each) of a NUL-terminated narrow
// password to an 8-byte challenge. The LM hash takes the first 14 bytes with
// ASCII letters upper-cased; the NT hash takes every byte as one UTF-16 code
// unit of the same value. Always writes both responses.
void NtlmComputeResponses(const char* password, const BYTE* challenge, BYTE* lmResponse, BYTE* ntResponse);

// Enables (enable non-zero) or disables a privilege in a token, in the
// process token when token is NULL. False when the privilege is unknown or
// the token does not hold it.
bool SetPrivilege(HANDLE token, const char* name, BOOL enable);

// True when the system's account database accepts the client's responses to
// the challenge for that account. user and domain are narrow texts whose
// bytes are taken as UTF-16 code units of the same value (at most 256 each).
bool NtNetworkLogon(const char* user, const char* domain, const BYTE* challenge, const BYTE* ntResponse,
                    const BYTE* lmResponse);

// The block submitted to the logon: the request and, behind it, every buffer
// its strings point into. The order of the parts is fixed; the field types
// are those of the platform, so on a 64-bit system the pointers are 8 bytes
// and the block is larger than on a 32-bit one.
struct NtlmLogonRequest {
  MSV1_0_LM20_LOGON Logon;
  BYTE CaseInsensitiveResponse[128];  // the LM response in its first 24 bytes
  BYTE CaseSensitiveResponse[128];    // the NT response in its first 24 bytes
  WCHAR UserName[256];
  WCHAR DomainName[256];
  WCHAR Workstation[16];
  TOKEN_GROUPS LocalGroups;  // no groups
  TOKEN_SOURCE Source;       // "Tarvolex", identifier 0
};

// Fills a request for the logon (zeroing it first).
void NtlmBuildLogonRequest(NtlmLogonRequest& request, const char* user, const char* domain, const BYTE* challenge,
                           const BYTE* ntResponse, const BYTE* lmResponse);
