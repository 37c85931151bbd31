// What a certificate object holds: one X.509 certificate and, optionally,
// its private key as PEM text or kept in the platform key store.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "rynplat/security.h"

namespace ryn::cert {

// Overwrites the text (a key, a pass phrase) and empties it.
void Wipe(std::string& s);

// Results of the operations; the object turns them into HRESULTs and texts.
enum class Status {
  Ok,
  NoCertificate,    // nothing loaded yet
  NoKey,            // no private key, or it is kept in the key store
  BadCertificate,   // text or file holds no certificate
  BadKey,           // text or file holds no key usable with the pass phrase
  KeyMismatch,      // the key does not belong to the certificate
  FileError,        // the file cannot be read
  StoreError,       // the key store refused the key
};

class CertificateData {
 public:
  CertificateData() = default;
  ~CertificateData();
  CertificateData(const CertificateData&) = delete;
  CertificateData& operator=(const CertificateData&) = delete;

  // Replaces the certificate with the first one of a PEM text or file; the
  // key goes with it (a key belongs to one certificate).
  Status SetCertificatePem(const std::string& pem);
  Status LoadCertificateFile(const std::string& path);
  // Takes a copy of the certificate of a system certificate context (a
  // client certificate); no key.
  Status SetFromContext(PCCERT_CONTEXT context);

  // Keeps a private key as PEM text. Without a pass phrase the text is kept
  // as given (an encrypted key stays encrypted, and whoever reads it cannot
  // use it); with one the key is decrypted and kept unencrypted. A key that
  // parses must match the certificate when one is loaded.
  Status SetPrivateKeyPem(const std::string& pem, const std::string& passphrase);
  Status LoadPrivateKeyFile(const std::string& path, const std::string& passphrase);
  // Hands the key file to the platform key store for the loaded
  // certificate; from then on the key text is not handed out. The object
  // takes its registration back when it lets go of the key (another key or
  // certificate, or its end).
  Status KeepKeyFileInStore(const std::string& path);

  bool HasCertificate() const { return m_cert != nullptr; }
  // PEM text of the certificate.
  Status CertificatePem(std::string& out) const;
  // PEM text of the key; NoKey when none or when the key store holds it.
  Status PrivateKeyPem(std::string& out) const;
  bool HasPrivateKey() const { return m_keyInStore || !m_keyPem.empty(); }
  // Ok when the system can use the key behind the certificate (the key
  // store holds one for it).
  Status QueryStoredKey() const;

  // Descriptions of the loaded certificate (empty without one).
  std::string Subject() const;
  std::string Issuer() const;
  std::string SerialNumber() const;  // upper-case hexadecimal
  std::string Fingerprint() const;   // SHA-256 of the DER, upper-case hex
  // Validity bounds as DATE values (local time); 0 without a certificate.
  double ValidFrom() const;
  double ValidTo() const;

  X509* Certificate() const { return m_cert; }

 private:
  void ClearKey();
  void UnregisterStoredKey();
  Status AdoptCertificate(X509* cert);
  Status ReadCertificate(BIO* bio);
  Status SetPrivateKeyText(std::string_view pem, const std::string& passphrase);

  X509* m_cert = nullptr;
  std::string m_keyPem;  // wiped when replaced
  bool m_keyInStore = false;
};

}  // namespace ryn::cert
