/*
 * Exposes one X.509 certificate and its optional private key to COM callers. Incoming BSTRs pass
 * through Narrow to become bytes, m_data does the work, and its Status or text goes back through
 * Result or TextOut. Each interface method holds m_lock while it uses m_data. Loading a
 * certificate drops the key held so far, so callers load the certificate first and its key second.
 */
#include "certificate/Certificate.h"

#include <string>

#include "certificate/Module.h"

using ryn::cert::Status;
using ryn::cert::Wipe;

namespace {

// Texts and file names come in as UTF-16; PEM is ASCII and file names are
// bytes in the ANSI code page (UTF-8 with byte-preserving escapes).
std::string Narrow(BSTR s) {
  if (!s) return {};
  // The explicit length keeps embedded nulls and leaves the terminator out of the count. Null,
  // empty and unconvertible input all come back as an empty string.
  int length = static_cast<int>(SysStringLen(s));
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, s, length, nullptr, 0, nullptr, nullptr);
  // Sized by the first call, since bytes and UTF-16 units differ in number: one "é" is 1 unit but
  // 2 bytes in UTF-8, so n is 2.
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s, length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

HRESULT CCertificate::Result(Status status) {
  switch (status) {
    case Status::Ok:
      return S_OK;
    case Status::NoCertificate:
      return ryn::ReportErrorText(CLSID_Certificate, E_FAIL, "No certificate is loaded.");
    case Status::NoKey:
      return ryn::ReportErrorText(CLSID_Certificate, E_FAIL, "No private key can be handed out.");
    case Status::BadCertificate:
      return ryn::ReportErrorText(CLSID_Certificate, E_INVALIDARG, "The text holds no certificate.");
    case Status::BadKey:
      return ryn::ReportErrorText(CLSID_Certificate, E_INVALIDARG, "The text holds no usable private key.");
    case Status::KeyMismatch:
      return ryn::ReportErrorText(CLSID_Certificate, E_INVALIDARG,
                                  "The private key does not belong to the certificate.");
    case Status::FileError:
      // The HRESULT form of ERROR_FILE_NOT_FOUND, given for any file that could not be read.
      return ryn::ReportErrorText(CLSID_Certificate, hr_(0x80070002), "The file cannot be read.");
    case Status::StoreError:
      return ryn::ReportErrorText(CLSID_Certificate, E_FAIL, "The key store refused the key.");
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // about a new Status that has no case.
  return E_FAIL;
}

// Hands the caller a new BSTR to free. Empty text gives an allocated empty string, and *pVal stays
// untouched when allocation fails.
HRESULT CCertificate::TextOut(const std::string& text, BSTR* pVal) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  BSTR b = SysAllocStringLen(nullptr, n > 0 ? n : 0);
  if (!b) return E_OUTOFMEMORY;
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), b, n);
  *pVal = b;
  return S_OK;
}

HRESULT CCertificate::get_CertificateText(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  std::string pem;
  Status status = m_data.CertificatePem(pem);
  return status == Status::Ok ? TextOut(pem, pVal) : Result(status);
}

// A text without a certificate leaves the old certificate and key in place.
HRESULT CCertificate::put_CertificateText(BSTR newVal) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Result(m_data.SetCertificatePem(Narrow(newVal)));
}

HRESULT CCertificate::get_PrivateKeyText(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  std::string pem;
  Status status = m_data.PrivateKeyPem(pem);
  HRESULT hr = status == Status::Ok ? TextOut(pem, pVal) : Result(status);
  // TextOut has made its own copy by now, so the key text in this local is cleared on success and
  // failure alike.
  Wipe(pem);
  return hr;
}

HRESULT CCertificate::put_PrivateKeyText(BSTR newVal) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string pem = Narrow(newVal);
  // No pass phrase can be given here, so an encrypted key is stored still encrypted and read back
  // that way.
  HRESULT hr = Result(m_data.SetPrivateKeyPem(pem, std::string()));
  Wipe(pem);
  return hr;
}

HRESULT CCertificate::get_HasPrivateKey(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  *pVal = m_data.HasPrivateKey() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Asks the key store and ignores any key text held here, so it can fail while get_HasPrivateKey
// says true. pVal may be null; otherwise it receives 0 on failure too.
HRESULT CCertificate::QueryPrivateKey(LONG* pVal) {
  std::lock_guard<std::mutex> lock(m_lock);
  Status status = m_data.QueryStoredKey();
  if (pVal) *pVal = status == Status::Ok ? 1 : 0;
  return Result(status);
}

HRESULT CCertificate::LoadCertificateFile(BSTR FileName) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Result(m_data.LoadCertificateFile(Narrow(FileName)));
}

HRESULT CCertificate::LoadPrivateKeyFile(BSTR FileName, BSTR Passphrase, VARIANT_BOOL KeepInStore) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string path = Narrow(FileName);
  std::string pass = Narrow(Passphrase);
  HRESULT hr;
  // The store path needs a loaded certificate, because the key is registered under it.
  if (KeepInStore) {
    // The store reads key files itself and never takes a pass phrase.
    hr = pass.empty() ? Result(m_data.KeepKeyFileInStore(path))
                      : ryn::ReportErrorText(CLSID_Certificate, E_INVALIDARG,
                                             "A key kept in the key store cannot have a pass phrase.");
  } else {
    hr = Result(m_data.LoadPrivateKeyFile(path, pass));
  }
  Wipe(pass);
  return hr;
}

// Without a certificate this and the next three getters return S_OK with an empty string, unlike
// get_CertificateText, which fails.
HRESULT CCertificate::get_Subject(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  return TextOut(m_data.Subject(), pVal);
}

HRESULT CCertificate::get_Issuer(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  return TextOut(m_data.Issuer(), pVal);
}

HRESULT CCertificate::get_SerialNumber(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  return TextOut(m_data.SerialNumber(), pVal);
}

HRESULT CCertificate::get_Fingerprint(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  return TextOut(m_data.Fingerprint(), pVal);
}

// Days since 1899-12-30 in local time: noon on 2 January 1970 is 25569 + 1.5 = 25570.5. Without a
// certificate the value is 0.
HRESULT CCertificate::get_ValidFrom(DATE* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  *pVal = m_data.ValidFrom();
  return S_OK;
}

HRESULT CCertificate::get_ValidTo(DATE* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_lock);
  *pVal = m_data.ValidTo();
  return S_OK;
}

// Context must point to a CERT_CONTEXT; null is refused with E_INVALIDARG. The encoded bytes are
// parsed into a certificate of this object's own, so the caller keeps its context.
HRESULT CCertificate::LoadFromContext(BYTE* Context) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Result(m_data.SetFromContext(reinterpret_cast<PCCERT_CONTEXT>(Context)));
}

RYN_OBJECT_ENTRY(1, CCertificate);
