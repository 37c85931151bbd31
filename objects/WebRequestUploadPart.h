// One part of a multipart request body: its header lines and the place of
// its content, the bytes from Begin to End of the file named by Filename
// (the request's body file for a parsed part, a file of its own for a part
// the engine streamed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/win.h"
#include "rynwebserver_i.h"

class CWebHeaders;
class CWebRequestUploads;

// A host or script engine may release a part on a thread of its own: the
// count is atomic.
class CWebRequestUploadPart : public ryn::ObjectRoot<ryn::AtomicCount>,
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

  // The most header lines a part keeps, and the most bytes they may have in
  // all: a header block of many short lines would otherwise make an object
  // for every few bytes of the request.
  static constexpr int kMaxHeaderLines = 100;
  static constexpr size_t kMaxHeaderBytes = 16384;
  // Adds the header of one line "name: value" of the part's header block.
  // Once a line would go beyond either limit, it and every later line of
  // the block are skipped.
  void AddHeaderLine(const char* line);

  int64_t Begin = 0;
  int64_t End = 0;
  CWebHeaders* Headers = nullptr;        // one reference owned
  CWebRequestUploads* Parent = nullptr;  // no reference
  CBstrString Filename;
  BOOL OwnsFile = FALSE;  // Filename was made for this part, which deletes it
  HANDLE FileHandle = INVALID_HANDLE_VALUE;
  // What AddHeaderLine has kept so far, and whether it stopped keeping.
  int HeaderLines = 0;
  size_t HeaderBytes = 0;
  bool HeadersCut = false;

 private:
  // A part without a request behind it, or without a file, has no content.
  bool HasContent() const;
};
