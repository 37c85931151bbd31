// TLS contexts by configuration: the protocol rows of `Secure`, the cipher
// presets of `Encryption`, and the cipher list a row offers by default.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "rynplat/types.h"

namespace ryn::tls {

// `SecureProtocols` values.
constexpr LONG kProtNoSSL = 0;
constexpr LONG kProtAll = 1;
constexpr LONG kProtSSL23 = 2;
constexpr LONG kProtTLS1 = 3;
constexpr LONG kProtSSL3 = 4;
constexpr LONG kProtSSL2 = 5;
constexpr LONG kProtTLS10 = 6;
constexpr LONG kProtTLS11 = 7;
constexpr LONG kProtTLS12 = 8;

// `EncryptionsEnum` values.
constexpr LONG kEncAny = 0;
constexpr LONG kEncDES = 1;
constexpr LONG kEnc3DES = 2;
constexpr LONG kEncAES = 3;
constexpr LONG kEncBLOWFISH = 4;
constexpr LONG kEncAES128 = 5;
constexpr LONG kEncAES192 = 6;
constexpr LONG kEncAES256 = 7;
constexpr LONG kEncDH = 10;
constexpr LONG kEncADH = 11;
constexpr LONG kEncRC2 = 12;
constexpr LONG kEncRC4 = 13;
constexpr LONG kEncIDEA = 14;

// Initialises the library without the machine's configuration file, whose
// settings (groups, versions, cipher strings, providers) would apply to every
// context of the process. Only the first initialisation of a process counts;
// the component runs this when it is loaded. Repeating it is harmless.
void InitializeLibrary();

// The protocol versions a `Secure` value allows. `usable` is false for rows
// this library cannot or will not speak (SSL 2.0, SSL 3.0, and TLS 1.0/1.1
// at the default security level): such rows make no context, so every
// handshake under them fails. Rows that also name newer versions start at
// TLS 1.2. A version of 0 means "the library's bound".
struct ProtocolRow {
  bool usable;
  int minVersion;
  int maxVersion;
};
ProtocolRow ProtocolRowFor(LONG secure);

// A fresh server context for `secure` with the row's versions, SSL_OP_ALL,
// automatic DH parameters, the library's default groups and a moving write
// buffer. A non-empty `cipherList` is applied when it selects anything.
// Returns nullptr for rows that are not usable. The caller owns the result.
SSL_CTX* NewServerContext(LONG secure, const char* cipherList);

// Like NewServerContext, but shared per (secure, cipherList): returns one
// reference for the caller (release with SSL_CTX_free). Settings that differ
// per connection (certificate, preset, verify mode) belong on the SSL.
SSL_CTX* AcquireServerContext(LONG secure, const char* cipherList);

// The cipher rule of an `Encryption` preset, with anonymous and null
// encryption suites excluded; nullptr when the value has no preset.
const char* CipherPreset(LONG encryption);

// Replace the cipher list of a context or connection only when `list`
// selects at least one cipher; otherwise leave the previous list in force
// and return false. The error queue is left clean either way.
bool ApplyCipherList(SSL_CTX* ctx, const char* list);
bool ApplyCipherList(SSL* ssl, const char* list);

// The names of the ciphers that a connection under `secure` offers with the
// library's default list, joined with ":". Empty when the row is not usable.
std::string DefaultCipherList(LONG secure);

}  // namespace ryn::tls
