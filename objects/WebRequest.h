// One HTTP request as the engine received it: method, target and its views,
// headers, and the body, which always lives in a file.
#pragma once

#include <cstddef>

#include "common/BstrString.h"
#include "common/ByteBuffer.h"
#include "objects/BodyFile.h"
#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CWebHeaders;
class CWebRequestUploads;
class CrynWebServerCom;

class CWebRequest : public ryn::ObjectRoot<ryn::AtomicCount>,
                    public ryn::DispatchImpl<CWebRequest, IWebRequest>,
                    public ryn::SupportErrorInfoImpl<&IID_IWebRequest> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebRequest, &IID_IWebRequest>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  CWebRequest();
  HRESULT FinalConstruct();
  ~CWebRequest();

  HRESULT STDMETHODCALLTYPE get_URI(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_URI(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Method(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Method(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_HttpVersion(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_HttpVersion(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Headers(IWebHeaders** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Filename(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Filename(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Body(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Body(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Tag(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_PageName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_QueryVariables(IWebHeaders** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Posted(IWebHeaders** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Uploads(IWebRequestUploads** pVal) override;
  HRESULT STDMETHODCALLTYPE get_FullURI(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_FullURI(BSTR newVal) override;

  // Gives the request a new empty temporary body file of its own; false
  // (nothing changed) when none can be made.
  bool CreateTempBodyFile();

  BOOL BodyIsTemp = FALSE;
  CBstrString FullURI;
  CBstrString Method;
  CBstrString HttpVersion;
  CBstrString Filename;
  VARIANT Tag;
  CrynWebServerCom* Server = nullptr;  // no reference
  LONG BodyRemaining = 0;
  CWebHeaders* Headers = nullptr;         // one reference owned
  CWebHeaders* Posted = nullptr;          // one reference owned, made at first use
  CWebRequestUploads* Uploads = nullptr;  // one reference owned, made at first use
};

// Appends the URL-decoded form of length bytes at data to out: "+" is a
// blank, "%hh" a byte; a broken escape is dropped with the bytes it took.
void UrlDecode(const char* data, size_t length, CByteBuffer* out);
// The same over the unread bytes of source (which stay unread).
void UrlDecode(CByteBuffer* source, CByteBuffer* destination);

// Appends one entry to target for every "name=value&" piece of the text in
// source (up to its first zero byte; text after the last "&" is ignored).
// Names stay as they are; values are URL-decoded and read as UTF-8.
void ParseUrlEncoded(CWebHeaders* target, CByteBuffer* source);

// Splits a request target into scheme flag, user, password, host, port and
// path (which keeps the query). Outputs that no step sets keep their values;
// any output may be null.
void CrackURL(const char* target, int* secure, CBstrString* user, CBstrString* password, CBstrString* host, int* port,
              CBstrString* path);
