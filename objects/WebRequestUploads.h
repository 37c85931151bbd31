// The parts of a multipart request body. Its members come with the uploads
// work; for now it holds the fields that the request and the engine use.
#pragma once

#include <vector>

#include "common/BstrString.h"
#include "objects/WebRequestUploadPart.h"

class CWebRequest;

// Where the engine stands in a multipart stream.
enum UploadStreamState : LONG { SeekBoundary = 0, ReadPartHeaders = 1, ReadPartBody = 2 };

class CWebRequestUploads : public ryn::ObjectRoot<>,
                           public ryn::DispatchImpl<CWebRequestUploads, IWebRequestUploadsNotImpl>,
                           public ryn::SupportErrorInfoImpl<&IID_IWebRequestUploads> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebRequestUploads, &IID_IWebRequestUploads>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  ~CWebRequestUploads();

  // Closes every part's open file handle.
  void CloseHandles();

  std::vector<CWebRequestUploadPart*> Items;  // one reference each
  CWebRequest* Request = nullptr;             // no reference; cleared by the request
  CBstrString Boundary;
  BOOL AutoParse = FALSE;
  LONG StreamState = SeekBoundary;
};
