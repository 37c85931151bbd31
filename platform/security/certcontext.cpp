// Certificate contexts: an owned copy of one DER-encoded certificate.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "rynplat/security.h"

extern "C" {

RYNPLAT_API PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length) {
  if (!(encoding & X509_ASN_ENCODING) || !encoded || length == 0) return nullptr;
  const unsigned char* p = encoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
  bool whole = x && p == encoded + length;
  X509_free(x);
  ERR_clear_error();
  if (!whole) return nullptr;
  // One allocation: the context followed by its bytes.
  auto* ctx = static_cast<CERT_CONTEXT*>(std::malloc(sizeof(CERT_CONTEXT) + length));
  if (!ctx) return nullptr;
  ctx->dwCertEncodingType = encoding;
  ctx->pbCertEncoded = reinterpret_cast<BYTE*>(ctx + 1);
  ctx->cbCertEncoded = length;
  ctx->pCertInfo = nullptr;
  ctx->hCertStore = nullptr;
  std::memcpy(ctx->pbCertEncoded, encoded, length);
  return ctx;
}

RYNPLAT_API BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context) {
    std::memset(const_cast<CERT_CONTEXT*>(context), 0, sizeof(CERT_CONTEXT));
    std::free(const_cast<CERT_CONTEXT*>(context));
  }
  return TRUE;
}

}  // extern "C"
