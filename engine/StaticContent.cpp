// The default responder: documents under the document root, ranges, dates
// and content types.
#include "engine/WebUser.h"

std::string ResolveDocumentPath(const std::string&, const std::string&) { return {}; }
void HttpDate(int64_t, CByteBuffer*) {}
HRESULT CWebUser::ResolveURI(BSTR, BSTR* pVal) {
  if (pVal) *pVal = nullptr;
  return S_OK;
}
void CWebUser::ServeStaticFile() {}
void CWebUser::SetDateAndContentType() {}
void CWebUser::ApplyRange(uint64_t) {}
char* CWebUser::SlashesToBackslashes(char* text) { return text; }
char* CWebUser::BackslashesToSlashes(char* text) { return text; }
