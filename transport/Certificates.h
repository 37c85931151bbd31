// Certificates, keys, trust and randomness for TLS connections.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace ryn::tls {

// PEM readers for texts that the certificate object hands out. They never
// ask for a pass phrase (an encrypted key yields nullptr at once, nothing is
// asked of a terminal) and leave the error queue clean. The caller owns the
// result.
EVP_PKEY* ReadPrivateKeyPem(const char* text, size_t length);
X509* ReadCertificatePem(const char* text, size_t length);

// Installs `cert` and its key in a connection. With no `key`, the key that
// the platform key store holds for `cert` is used instead; without one the
// call fails. A non-empty `chainFile` (PEM) adds its certificates to the
// connection's chain, skipping a first entry that is `cert` itself; a
// missing or unreadable file changes nothing. Neither `cert` nor `key` is
// taken over. Returns false when the certificate or the stored key is
// refused; a given key that does not fit is left for the handshake to fail.
bool InstallCertificate(SSL* ssl, X509* cert, EVP_PKEY* key, const char* chainFile);

// Makes the system trust store verify this connection's client
// certificates. Returns the store (owned by the process; valid for its life)
// or nullptr when there is none.
X509_STORE* AttachTrustStore(SSL* ssl);

// Asks for a client certificate and verifies it against the trust store,
// depth 10; without `requestPeer` no certificate is asked for.
void SetClientVerification(SSL* ssl, bool requestPeer);

// Sessions of the process share the library's contexts (their session cache
// and ticket keys), so each connection names the sessions it may resume: by
// the fingerprint of the certificate installed in it and by whether it
// verifies client certificates. A session made under another certificate,
// another server object's or this server's before a certificate change, or
// without the client verification now asked for, is not resumed: the client
// gets a full handshake. Call after the certificate and the verify mode are
// set and before the handshake.
void SetSessionContext(SSL* ssl);

// The bytes operation of the random method installed in the library: the
// platform's random source, and no other.
int SocketRandBytes(unsigned char* buffer, int count);

// Installs a copy of the library's current random method with its bytes
// operation replaced by SocketRandBytes. Once per process; later calls do
// nothing. The previous method comes back when the component unloads (or
// RestoreRandMethod is called).
void InstallSocketRandMethod();
void RestoreRandMethod();

}  // namespace ryn::tls
