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
#include <cstdint>
#include <string>

#include "rynplat/security.h"
#include "rynplat/win.h"

constexpr size_t kNtlmHashLength = 16;
constexpr size_t kNtlmPaddedHashLength = 21;
constexpr size_t kNtlmChallengeLength = 8;
constexpr size_t kNtlmResponseLength = 24;
constexpr size_t kNtlmChallengeMessageLength = 40;
// NEGOTIATE_UNICODE (0x1), NEGOTIATE_NTLM (0x200), NEGOTIATE_ALWAYS_SIGN (0x8000).
constexpr uint32_t kNtlmChallengeFlags = 0x00008201;

// Spreads the 56 bits of key7 over 8 bytes, 7 per byte in the upper bits,
// with odd parity in the lowest bit. When a schedule is given it is made
// from that key (no parity or weak-key check). The caller wipes the key.
std::array<BYTE, 8> NtlmMakeDesKey(const BYTE* key7, DES_key_schedule* schedule);

// DESL: the 8-byte challenge encrypted under the three 7-byte thirds of a
// 21-byte hash, 24 bytes.
void NtlmDesResponse(const BYTE* hash21, const BYTE* challenge, BYTE* response24);

// The LM and NT responses (24 bytes each) of a NUL-terminated narrow
// password to an 8-byte challenge. The LM hash takes the first 14 bytes with
// ASCII letters upper-cased; the NT hash takes the UTF-16 text that the
// password decodes to in the ANSI code page (the exact inverse of how the
// caller encoded its BSTR). Always writes both responses; needs no memory.
void NtlmComputeResponses(const char* password, const BYTE* challenge, BYTE* lmResponse, BYTE* ntResponse);

// Enables (enable non-zero) or disables a privilege in a token, in the
// process token when token is NULL. False when the privilege is unknown or
// the token does not hold it.
bool SetPrivilege(HANDLE token, const char* name, BOOL enable);

// True when the system's account database accepts the client's responses to
// the challenge for that account. user and domain are narrow texts in the
// ANSI code page (at most 256 UTF-16 code units of each are used).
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

// ---------------------------------------------------------------------------
// The messages of the handshake as they travel, base64-decoded, in the
// authorization and WWW-Authenticate headers. Numbers are little-endian; a
// security buffer is a 16-bit length, a 16-bit maximum length (never read)
// and a 32-bit offset from the start of the message.

// The challenge message (type 2) for a server challenge: signature, type 2,
// an empty target name at offset 40, kNtlmChallengeFlags, the challenge and
// a zero context.
void NtlmBuildChallengeMessage(const BYTE* challenge, BYTE* message40);

// The bytes of the security buffer whose 8-byte field starts at `field`,
// when the field and the buffer lie within the message (offset plus length
// summed in 64 bits, so no value wraps around); false otherwise.
bool NtlmSecurityBuffer(const BYTE* message, size_t size, size_t field, const BYTE** data, size_t* length);

enum class NtlmMessageType { Malformed, Negotiate, Authenticate };

// What a negotiate (type 1) or authenticate (type 3) message carries.
struct NtlmMessage {
  NtlmMessageType Type = NtlmMessageType::Malformed;
  std::string OemDomain;        // negotiate: the domain's bytes, OEM code page
  std::u16string Domain, User;  // authenticate: up to a first zero character
  BYTE LmResponse[kNtlmResponseLength] = {};  // zero-filled up to 24 bytes
  BYTE NtResponse[kNtlmResponseLength] = {};  // its first 24 bytes, zero-filled
};

// Reads a decoded message. Only the first byte of the type field counts. A
// negotiate message has at least 32 bytes and its domain and workstation
// buffers within it; an authenticate message at least 64 bytes and its
// domain, user, LM (at most 24 bytes) and NT buffers within it. Anything
// else is Malformed, and `out` then holds nothing of the message.
NtlmMessageType NtlmParseMessage(const BYTE* message, size_t size, NtlmMessage* out);
