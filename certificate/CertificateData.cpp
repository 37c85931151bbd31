#include "certificate/CertificateData.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <string_view>

namespace ryn::cert {

namespace {

// At load, before any object reads a PEM text: the machine's configuration
// file is never read, so that it cannot change what the library does for
// this process (whoever initialises the library first decides).
__attribute__((constructor)) void InitializeAtLoad() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// The pass phrase goes to the PEM reader through its user argument; with
// none the reader gets no pass phrase and never asks a terminal.
int Passphrase(char* buf, int size, int, void* user) {
  auto* pass = static_cast<const std::string*>(user);
  if (!pass || pass->empty() || static_cast<int>(pass->size()) > size) return 0;
  memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// A read-only BIO over text that stays where it is: nothing is copied.
BIO* TextBio(std::string_view text) {
  return text.size() > 0x7fffffff ? nullptr : BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// The bytes that a memory BIO holds, valid while it lives unchanged.
std::string_view MemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
}

bool IsEncryptedKey(std::string_view pem) {
  return pem.find("ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

std::string NameText(const X509_NAME* name) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return out;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Days since 1899-12-30 in local time.
double ToDate(const ASN1_TIME* t) {
  struct tm tmUtc = {};
  if (!t || ASN1_TIME_to_tm(t, &tmUtc) != 1) return 0;
  time_t when = timegm(&tmUtc);
  struct tm local = {};
  localtime_r(&when, &local);
  return static_cast<double>(when + local.tm_gmtoff) / 86400.0 + 25569.0;
}

}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

CertificateData::~CertificateData() {
  ClearKey();
  X509_free(m_cert);
}

void CertificateData::ClearKey() {
  Wipe(m_keyPem);
  if (m_keyInStore) UnregisterStoredKey();
  m_keyInStore = false;
}

void CertificateData::UnregisterStoredKey() {
  unsigned char* der = nullptr;
  int n = m_cert ? i2d_X509(m_cert, &der) : 0;
  if (n > 0) RynUnregisterCertificateKey(der, static_cast<DWORD>(n));
  OPENSSL_free(der);
  ERR_clear_error();
}

Status CertificateData::AdoptCertificate(X509* cert) {
  ERR_clear_error();
  if (!cert) return Status::BadCertificate;
  // The key belonged to the old certificate.
  ClearKey();
  X509_free(m_cert);
  m_cert = cert;
  return Status::Ok;
}

Status CertificateData::ReadCertificate(BIO* bio) {
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, Passphrase, nullptr) : nullptr;
  return AdoptCertificate(cert);
}

Status CertificateData::SetCertificatePem(const std::string& pem) {
  BIO* bio = TextBio(pem);
  Status status = ReadCertificate(bio);
  BIO_free(bio);
  return status;
}

Status CertificateData::LoadCertificateFile(const std::string& path) {
  // A certificate file may hold the key as well.
  BIO* file = RynReadSecretFile(path.c_str());
  if (!file) return Status::FileError;
  Status status = ReadCertificate(file);
  BIO_free(file);
  return status;
}

Status CertificateData::SetFromContext(PCCERT_CONTEXT context) {
  if (!context || !context->pbCertEncoded) return Status::BadCertificate;
  const unsigned char* p = context->pbCertEncoded;
  return AdoptCertificate(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
}

Status CertificateData::SetPrivateKeyPem(const std::string& pem, const std::string& passphrase) {
  return SetPrivateKeyText(pem, passphrase);
}

Status CertificateData::SetPrivateKeyText(std::string_view pem, const std::string& passphrase) {
  BIO* bio = TextBio(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, Passphrase, const_cast<std::string*>(&passphrase))
                      : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  Status status = Status::Ok;
  std::string keep;
  if (key) {
    if (m_cert && X509_check_private_key(m_cert, key) != 1) {
      status = Status::KeyMismatch;
    } else if (passphrase.empty()) {
      keep.assign(pem);
    } else {
      // Decrypted once here, so that the server never needs the pass phrase.
      // The secure memory BIO wipes its buffer as it grows and when freed.
      BIO* out = BIO_new(BIO_s_secmem());
      if (out && PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1)
        keep.assign(MemText(out));
      else
        status = Status::BadKey;
      BIO_free(out);
    }
    EVP_PKEY_free(key);
  } else if (passphrase.empty() && IsEncryptedKey(pem)) {
    // Kept as given: the holder hands it out, and a reader without the pass
    // phrase finds it unusable.
    keep.assign(pem);
  } else {
    status = Status::BadKey;
  }
  ERR_clear_error();
  if (status == Status::Ok) {
    ClearKey();
    m_keyPem = std::move(keep);
  }
  Wipe(keep);
  return status;
}

Status CertificateData::LoadPrivateKeyFile(const std::string& path, const std::string& passphrase) {
  BIO* file = RynReadSecretFile(path.c_str());
  if (!file) return Status::FileError;
  Status status = SetPrivateKeyText(MemText(file), passphrase);
  BIO_free(file);
  return status;
}

Status CertificateData::KeepKeyFileInStore(const std::string& path) {
  if (!m_cert) return Status::NoCertificate;
  unsigned char* der = nullptr;
  int n = i2d_X509(m_cert, &der);
  BOOL ok = n > 0 && RynRegisterCertificateKey(der, static_cast<DWORD>(n), path.c_str());
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return Status::StoreError;
  // A registration of its own replaces the one this object held.
  ClearKey();
  m_keyInStore = true;
  return Status::Ok;
}

Status CertificateData::CertificatePem(std::string& out) const {
  out.clear();
  if (!m_cert) return Status::NoCertificate;
  BIO* bio = BIO_new(BIO_s_mem());
  Status status = Status::BadCertificate;
  if (bio && PEM_write_bio_X509(bio, m_cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
    status = Status::Ok;
  }
  BIO_free(bio);
  ERR_clear_error();
  return status;
}

Status CertificateData::PrivateKeyPem(std::string& out) const {
  out.clear();
  if (m_keyInStore || m_keyPem.empty()) return Status::NoKey;
  out = m_keyPem;
  return Status::Ok;
}

Status CertificateData::QueryStoredKey() const {
  if (!m_cert) return Status::NoCertificate;
  unsigned char* der = nullptr;
  int n = i2d_X509(m_cert, &der);
  EVP_PKEY* key = n > 0 ? RynAcquireCertificateKey(der, static_cast<DWORD>(n)) : nullptr;
  OPENSSL_free(der);
  ERR_clear_error();
  if (!key) return Status::NoKey;
  EVP_PKEY_free(key);
  return Status::Ok;
}

std::string CertificateData::Subject() const { return m_cert ? NameText(X509_get_subject_name(m_cert)) : ""; }

std::string CertificateData::Issuer() const { return m_cert ? NameText(X509_get_issuer_name(m_cert)) : ""; }

std::string CertificateData::SerialNumber() const {
  if (!m_cert) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_cert), nullptr);
  std::string out;
  if (bn) {
    char* hex = BN_bn2hex(bn);
    if (hex) out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
  }
  ERR_clear_error();
  return out;
}

std::string CertificateData::Fingerprint() const {
  if (!m_cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(m_cert, EVP_sha256(), md, &n) != 1) {
    ERR_clear_error();
    return "";
  }
  return Hex(md, n);
}

double CertificateData::ValidFrom() const { return m_cert ? ToDate(X509_get0_notBefore(m_cert)) : 0; }

double CertificateData::ValidTo() const { return m_cert ? ToDate(X509_get0_notAfter(m_cert)) : 0; }

}  // namespace ryn::cert
