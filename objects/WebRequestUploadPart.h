// One part of a multipart request body: its header lines and the place of
// its content, the bytes from Begin to End of the file named by Filename
// (the request's body file for a parsed part, a file of its own for a part
// the engine streamed).
#pragma once

#include <cstdint>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/win.h"
#include "rynwebserver_i.h"

class CWebHeaders;
class CWebRequestUploads;

class CWebRequestUploadPart : public ryn::ObjectRoot<>,
                              public ryn::DispatchImpl<CWebRequestUploadPart, IWebRequestUploadPart>,
                              public ryn::SupportErrorInfoImpl<&IID_IWebRequestUploadPart> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebRequestUploadPart, &IID_IWebRequestUploadPart>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  HRESULT FinalConstruct();
  ~CWebRequestUploadPart();

  HRESULT STDMETHODCALLTYPE get_Headers(IWebHeaders** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Begin(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_End(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE Save(BSTR Filename) override;
  HRESULT STDMETHODCALLTYPE get_Body(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Filename(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Filename(BSTR newVal) override;

  int64_t Begin = 0;
  int64_t End = 0;
  CWebHeaders* Headers = nullptr;        // one reference owned
  CWebRequestUploads* Parent = nullptr;  // no reference
  CBstrString Filename;
  BOOL OwnsFile = FALSE;  // Filename was made for this part, which deletes it
  HANDLE FileHandle = INVALID_HANDLE_VALUE;

 private:
  // A part without a request behind it, or without a file, has no content.
  bool HasContent() const;
};
