// One part of a multipart request body. Its members come with the uploads
// work; for now it holds the fields that the request and the engine use.
#pragma once

#include <cstdint>

#include "common/BstrString.h"
#include "rynplat/comobj.h"
#include "rynplat/win.h"
#include "rynwebserver_i.h"

class CWebHeaders;
class CWebRequestUploads;

class CWebRequestUploadPart : public ryn::ObjectRoot<>,
                              public ryn::DispatchImpl<CWebRequestUploadPart, IWebRequestUploadPartNotImpl>,
                              public ryn::SupportErrorInfoImpl<&IID_IWebRequestUploadPart> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebRequestUploadPart, &IID_IWebRequestUploadPart>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  HRESULT FinalConstruct();
  ~CWebRequestUploadPart();

  int64_t Begin = 0;
  int64_t End = 0;
  CWebHeaders* Headers = nullptr;        // one reference owned
  CWebRequestUploads* Parent = nullptr;  // no reference
  CBstrString Filename;
  BOOL OwnsFile = FALSE;  // Filename was made for this part
  HANDLE FileHandle = INVALID_HANDLE_VALUE;
};
