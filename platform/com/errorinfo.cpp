// Per-thread error information: the error object (IErrorInfo and
// ICreateErrorInfo in one), SetErrorInfo/GetErrorInfo, and the reporting
// helper the class library offers.

#include <atomic>

#include "rynplat/comobj.h"

namespace {

class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ~ErrorInfo() {
    SysFreeString(m_source);
    SysFreeString(m_description);
    SysFreeString(m_helpFile);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo)
      *ppv = static_cast<IErrorInfo*>(this);
    else if (riid == IID_ICreateErrorInfo)
      *ppv = static_cast<ICreateErrorInfo*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

  // IErrorInfo
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* p) override {
    if (!p) return E_INVALIDARG;
    *p = m_guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Copy(m_source, p); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Copy(m_description, p); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Copy(m_helpFile, p); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = m_helpContext;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID g) override {
    m_guid = g;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Set(&m_source, s); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Set(&m_description, s); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Set(&m_helpFile, s); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
    m_helpContext = c;
    return S_OK;
  }

 private:
  static HRESULT Copy(BSTR from, BSTR* to) {
    if (!to) return E_INVALIDARG;
    *to = nullptr;
    if (!from) return S_OK;
    *to = SysAllocStringLen(from, SysStringLen(from));
    return *to ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT Set(BSTR* field, LPOLESTR s) {
    BSTR copy = nullptr;
    if (s && !(copy = SysAllocString(s))) return E_OUTOFMEMORY;
    SysFreeString(*field);
    *field = copy;
    return S_OK;
  }

  std::atomic<ULONG> m_refs{1};
  GUID m_guid = GUID_NULL;
  BSTR m_source = nullptr;
  BSTR m_description = nullptr;
  BSTR m_helpFile = nullptr;
  DWORD m_helpContext = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadError {
  IErrorInfo* info = nullptr;
  ~ThreadError() {
    if (info) info->Release();
  }
};
thread_local ThreadError t_error;

// Fills a new error object; source given in UTF-16 or none.
HRESULT SetThreadError(REFCLSID cls, LPOLESTR source, LPOLESTR description) {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  create->SetGUID(cls);
  if (source) create->SetSource(source);
  create->SetDescription(description);
  create->SetHelpFile(nullptr);
  create->SetHelpContext(0);
  IErrorInfo* info = nullptr;
  hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  create->Release();
  if (FAILED(hr)) return hr;
  hr = SetErrorInfo(0, info);
  info->Release();
  return hr;
}

}  // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** pp) {
  if (!pp) return E_INVALIDARG;
  auto* e = new (std::nothrow) ErrorInfo;
  *pp = e ? static_cast<ICreateErrorInfo*>(e) : nullptr;
  return e ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  if (info) info->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = info;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pp) {
  if (!pp) return E_INVALIDARG;
  // The caller takes the object over; the thread has none afterwards.
  *pp = t_error.info;
  t_error.info = nullptr;
  return *pp ? S_OK : S_FALSE;
}

}  // extern "C"

namespace ryn {

HRESULT ReportErrorTextW(REFCLSID raisingClass, HRESULT hr, LPCOLESTR description) {
  LPOLESTR progId = nullptr;
  if (FAILED(ProgIDFromCLSID(raisingClass, &progId))) progId = nullptr;
  SetThreadError(raisingClass, progId, const_cast<LPOLESTR>(description ? description : u""));
  CoTaskMemFree(progId);
  return hr;
}

HRESULT ReportErrorText(REFCLSID raisingClass, HRESULT hr, const char* description) {
  if (!description) description = "";
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, description, -1, nullptr, 0);
  if (n <= 0) return ReportErrorTextW(raisingClass, hr, u"");
  BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(n - 1));
  if (!text) {
    SetErrorInfo(0, nullptr);
    return hr;
  }
  MultiByteToWideChar(CP_THREAD_ACP, 0, description, -1, text, n);
  ReportErrorTextW(raisingClass, hr, text);
  SysFreeString(text);
  return hr;
}

}  // namespace ryn
