// The parts of a multipart/form-data request body. They come from a parse of
// the request's body file at the first Count, Item or _NewEnum, or, with
// AutoParse set before the body arrives, from the engine, which streams each
// part into a file of its own and appends the parts itself.
#pragma once

#include <cstddef>
#include <vector>

#include "common/BstrString.h"
#include "objects/WebRequestUploadPart.h"

class CWebRequest;

// Where the engine stands in a multipart stream.
enum UploadStreamState : LONG { SeekBoundary = 0, ReadPartHeaders = 1, ReadPartBody = 2 };

// A host or script engine may release the collection on a thread of its
// own: the count is atomic.
class CWebRequestUploads : public ryn::ObjectRoot<ryn::AtomicCount>,
                           public ryn::DispatchImpl<CWebRequestUploads, IWebRequestUploads>,
                           public ryn::SupportErrorInfoImpl<&IID_IWebRequestUploads> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebRequestUploads, &IID_IWebRequestUploads>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  // The most parts a collection takes: what its 16-bit Count can report.
  static constexpr size_t kMaxParts = 32767;

  ~CWebRequestUploads();

  HRESULT STDMETHODCALLTYPE get_Count(SHORT* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Item(SHORT Index, IWebRequestUploadPart** pVal) override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** pVal) override;
  HRESULT STDMETHODCALLTYPE get_AutoParse(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_AutoParse(VARIANT_BOOL newVal) override;

  // Fills Boundary ("--" and the boundary parameter, without its quotes)
  // from the request's multipart/form-data Content-Type when it is empty;
  // true when Boundary is not empty afterwards.
  bool GetBoundary();
  // Closes every part's open file handle.
  void CloseHandles();
  // Makes a new part with Parent set and appends it to Items, which holds its
  // reference; the part is returned without one of its own. Null when no
  // part can be made or kMaxParts are there.
  CWebRequestUploadPart* AddPart();

  std::vector<CWebRequestUploadPart*> Items;  // one reference each
  CWebRequest* Request = nullptr;             // no reference; cleared by the request
  CBstrString Boundary;
  BOOL AutoParse = FALSE;
  LONG StreamState = SeekBoundary;

 private:
  // Parses the body file while no part is known (and a boundary is).
  void ParseIfEmpty();
  void ParseBody();
};

// The first byte of the zero-terminated text equal to c, ASCII letters
// compared without case; null when there is none (or text is null).
const char* FindCharNoCase(const char* text, int c);
// The first place in text where needle occurs, ASCII letters compared
// without case; null when there is none or needle is empty.
const char* FindStringNoCase(const char* text, const char* needle);
