// The certificate object (coclass Certificate, interface ICertificate).
#pragma once

#include <mutex>

#include "certificate/CertificateData.h"
#include "rynplat/comobj.h"
#include "rynwebcert_i.h"

// Puts a lock and COM error reporting around a CertificateData, so that scripts and other hosts
// can use it through ICertificate. Property getters and loaders share the one certificate and key
// in m_data, and failures become HRESULTs with a text.
class CCertificate : public ryn::ObjectRoot<ryn::AtomicCount>,
                     public ryn::DispatchImpl<CCertificate, ICertificate>,
                     public ryn::SupportErrorInfoImpl<&IID_ICertificate> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<ICertificate, &IID_ICertificate>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  HRESULT STDMETHODCALLTYPE get_CertificateText(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_CertificateText(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_PrivateKeyText(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_PrivateKeyText(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_HasPrivateKey(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE QueryPrivateKey(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE LoadCertificateFile(BSTR FileName) override;
  HRESULT STDMETHODCALLTYPE LoadPrivateKeyFile(BSTR FileName, BSTR Passphrase, VARIANT_BOOL KeepInStore) override;
  HRESULT STDMETHODCALLTYPE get_Subject(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Issuer(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_SerialNumber(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Fingerprint(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ValidFrom(DATE* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ValidTo(DATE* pVal) override;
  HRESULT STDMETHODCALLTYPE LoadFromContext(BYTE* Context) override;

 private:
  // Result and TextOut run with m_lock already held and must not take it: std::mutex is not
  // recursive, so a second lock on the same thread is undefined behaviour. The same forbids one
  // interface method calling another.
  HRESULT Result(ryn::cert::Status status);
  HRESULT TextOut(const std::string& text, BSTR* pVal);

  std::mutex m_lock;  // hosts may use one object from several threads
  // Its destructor wipes the key text and takes back a key store registration, so both end with
  // this object.
  ryn::cert::CertificateData m_data;
};
