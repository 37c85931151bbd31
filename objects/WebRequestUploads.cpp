#include "objects/WebRequestUploads.h"

#include "frame/ClassTable.h"

RYN_OBJECT_ENTRY(kRowWebRequestUploads, CWebRequestUploads);

void CWebRequestUploads::CloseHandles() {
  for (CWebRequestUploadPart* part : Items) {
    if (part->FileHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(part->FileHandle);
      part->FileHandle = INVALID_HANDLE_VALUE;
    }
  }
}

CWebRequestUploads::~CWebRequestUploads() {
  CloseHandles();
  while (!Items.empty()) {
    CWebRequestUploadPart* part = Items.front();
    Items.erase(Items.begin());
    part->Parent = nullptr;
    part->ReleaseObject();
  }
}
