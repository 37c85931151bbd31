// The certificate component as hosts and the web server reach it: registered,
// created by class id, used through ICertificate and IDispatch.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rynplat/comobj.h"
#include "rynplat/security.h"
#include "rynwebcert_i.h"
#include "tests/unit/tls/TestCerts.h"


namespace {

// Drives the certificate component from outside: each test registers it in a registry file of its
// own, creates it by class id, and loads certificates and keys from files or from a certificate
// context. Calls go through ICertificate directly or by name through IDispatch. A private key is
// either handed out as text or kept in the system store, and the tests check that each choice
// closes the other way of reaching it.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  // Each char becomes one UTF-16 unit without any decoding, which suits the ASCII paths and texts
  // used here.
  explicit Bstr(const std::string& s) {
    std::u16string w(s.begin(), s.end());
    b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(b); }
  // The reverse of the constructor: keeps the low byte of each unit. A null BSTR gives the empty
  // string.
  std::string Narrow() const {
    std::string out;
    for (UINT i = 0; b && i < SysStringLen(b); ++i) out += static_cast<char>(b[i]);
    return out;
  }
};

class CertificateComponent : public ::testing::Test {
 protected:
  // The entry points of the component file itself (the web server
  // component in this process exports the same names).
  using EntryFn = HRESULT (*)();
  // Looking the name up through the library's own handle finds this component's export and not the
  // web server's. The handle is never closed, so the returned pointer stays valid; a failed load
  // or lookup gives null.
  EntryFn Entry(const char* name) {
    void* lib = dlopen(RYNWEBCERT_PATH, RTLD_NOW);
    return lib ? reinterpret_cast<EntryFn>(dlsym(lib, name)) : nullptr;
  }

  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a
    // registry file.
    registry_ = testcerts::Get().dir + "/registry-" + std::to_string(getpid());
    ::setenv("RYN_REGISTRY_FILE", registry_.c_str(), 1);
    EntryFn reg = Entry("DllRegisterServer");
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // Comes after registration because creation by class id has to find the component through it.
    ASSERT_EQ(CoCreateInstance(CLSID_Certificate, nullptr, CLSCTX_ALL, IID_ICertificate,
                               reinterpret_cast<void**>(&cert_)),
              S_OK);
  }
  // Runs even when SetUp stopped at a failed assertion, so cert_ may still be null. The object is
  // released before its class is unregistered.
  void TearDown() override {
    if (cert_) cert_->Release();
    if (EntryFn unreg = Entry("DllUnregisterServer")) EXPECT_EQ(unreg(), S_OK);
    ::unlink(registry_.c_str());
  }

  // A property get or method call by name through IDispatch.
  HRESULT Call(const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    IDispatch* disp = nullptr;
    HRESULT hr = cert_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
    if (FAILED(hr)) return hr;
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    hr = disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (SUCCEEDED(hr)) {
      // DISPPARAMS holds arguments last to first, so callers list them in natural order and they
      // are turned round here.
      std::vector<VARIANT> reversed(args.rbegin(), args.rend());
      DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
      hr = disp->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
    }
    disp->Release();
    return hr;
  }

  std::string registry_;
  ICertificate* cert_ = nullptr;
};

// Lends the BSTR to the VARIANT without copying. The Bstr stays the owner and must outlive the
// call, and the VARIANT must not be cleared, or the text would be freed twice.
VARIANT Text(const Bstr& b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = b.b;
  return v;
}

}  // namespace

TEST_F(CertificateComponent, LoadsFilesAndHandsOutTexts) {
  const auto& c = testcerts::Get();
  Bstr certFile(c.serverCert), keyFile(c.serverKey);
  VARIANT result;
  VariantInit(&result);
  // The lower-case name is deliberate: lookup by name has to ignore case.
  ASSERT_EQ(Call(u"loadcertificatefile", DISPATCH_METHOD, {Text(certFile)}, &result), S_OK);
  // The optional pass phrase and KeepInStore take their defaults.
  ASSERT_EQ(Call(u"LoadPrivateKeyFile", DISPATCH_METHOD, {Text(keyFile)}, &result), S_OK);
  ASSERT_EQ(Call(u"Subject", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"CN=localhost,O=rynweb tests");
  VariantClear(&result);

  VARIANT_BOOL has = VARIANT_FALSE;
  EXPECT_EQ(cert_->get_HasPrivateKey(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
  Bstr text;
  ASSERT_EQ(cert_->get_CertificateText(&text.b), S_OK);
  EXPECT_EQ(text.Narrow(), testcerts::ReadFile(c.serverCert));
  Bstr key;
  ASSERT_EQ(cert_->get_PrivateKeyText(&key.b), S_OK);
  EXPECT_EQ(key.Narrow(), testcerts::ReadFile(c.serverKey));
  // The key is handed out, not kept by the system.
  LONG ignored = 0;
  EXPECT_TRUE(FAILED(cert_->QueryPrivateKey(&ignored)));

  // A key that is not the certificate's fails with error information.
  Bstr wrong(c.clientKey);
  // The server certificate is still loaded, so the client's key cannot match it.
  HRESULT hr = cert_->LoadPrivateKeyFile(wrong.b, nullptr, VARIANT_FALSE);
  EXPECT_EQ(hr, E_INVALIDARG);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR description = nullptr;
  info->GetDescription(&description);
  EXPECT_EQ(std::u16string(description), u"The private key does not belong to the certificate.");
  SysFreeString(description);
  info->Release();
}

// The counterpart of the test above: with KeepInStore set, the key can be queried from the system
// but its text is refused, and the output pointer stays null.
TEST_F(CertificateComponent, KeyKeptInTheSystemStore) {
  const auto& c = testcerts::Get();
  Bstr certFile(c.serverCert), keyFile(c.serverKey);
  ASSERT_EQ(cert_->LoadCertificateFile(certFile.b), S_OK);
  ASSERT_EQ(cert_->LoadPrivateKeyFile(keyFile.b, nullptr, VARIANT_TRUE), S_OK);
  Bstr key;
  EXPECT_TRUE(FAILED(cert_->get_PrivateKeyText(&key.b)));
  EXPECT_EQ(key.b, nullptr);
  VARIANT_BOOL has = VARIANT_FALSE;
  EXPECT_EQ(cert_->get_HasPrivateKey(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
  LONG ignored = 0;
  EXPECT_EQ(cert_->QueryPrivateKey(&ignored), S_OK);
  Bstr pass("secret");
  // The same file loaded without a pass phrase above; giving one together with KeepInStore is
  // refused as an invalid argument.
  EXPECT_EQ(cert_->LoadPrivateKeyFile(keyFile.b, pass.b, VARIANT_TRUE), E_INVALIDARG);
}

TEST_F(CertificateComponent, CopiesTheCertificateOfAContext) {
  std::string pem = testcerts::ReadFile(testcerts::Get().clientCert);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the DER buffer itself and returns its length, so
  // the buffer is freed with OPENSSL_free.
  int n = i2d_X509(x, &der);
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, n);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(cert_->LoadFromContext(reinterpret_cast<BYTE*>(const_cast<CERT_CONTEXT*>(ctx))), S_OK);
  // The context, the buffer and the X509 are all freed before the subject is read, so the
  // component has to hold a copy of its own.
  CertFreeCertificateContext(ctx);
  OPENSSL_free(der);
  X509_free(x);
  Bstr subject;
  ASSERT_EQ(cert_->get_Subject(&subject.b), S_OK);
  EXPECT_EQ(subject.Narrow(), "CN=rynweb test client,O=rynweb tests");
  // Starts as true, so the false below must come from the getter: a context loaded this way brings
  // no private key.
  VARIANT_BOOL has = VARIANT_TRUE;
  cert_->get_HasPrivateKey(&has);
  EXPECT_EQ(has, VARIANT_FALSE);
  EXPECT_EQ(cert_->LoadFromContext(nullptr), E_INVALIDARG);
}
