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
RYNPLAT_API BOOL RynRegisterCertificateKey(const BYTE* certDer, DWORD certLength, LPCSTR keyFile);
RYNPLAT_API BOOL RynUnregisterCertificateKey(const BYTE* certDer, DWORD certLength);
// One new reference for the caller (EVP_PKEY_free), or NULL when no key is
// registered for the certificate.
RYNPLAT_API EVP_PKEY* RynAcquireCertificateKey(const BYTE* certDer, DWORD certLength);
}
