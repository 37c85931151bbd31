// The pages the engine writes itself: folder listings and error pages.
#include "engine/WebUser.h"

void HtmlEscape(const char*, size_t, CByteBuffer*) {}
void CWebUser::DirectoryListing(const char*, const char*) {}
void CWebUser::SendErrorPage(LONG, const char*, const char*) {}
HRESULT CWebUser::BuildErrorHtml(LONG, const char*, const char*, BSTR* page) {
  *page = nullptr;
  return S_OK;
}
void CWebUser::SizeText(int64_t, char* text, size_t room) {
  if (room) text[0] = 0;
}
void CWebUser::URLEncode(const OLECHAR*, CByteBuffer*) {}
