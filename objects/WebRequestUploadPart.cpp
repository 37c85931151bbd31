#include "objects/WebRequestUploadPart.h"

#include "frame/ClassTable.h"
#include "objects/WebHeaders.h"
#include "rynplat/files.h"

RYN_OBJECT_ENTRY(kRowWebRequestUploadPart, CWebRequestUploadPart);

HRESULT CWebRequestUploadPart::FinalConstruct() { return ryn::CreateObject(&Headers); }

CWebRequestUploadPart::~CWebRequestUploadPart() {
  if (FileHandle != INVALID_HANDLE_VALUE) CloseHandle(FileHandle);
  if (OwnsFile && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
  if (Headers) Headers->ReleaseObject();
}
