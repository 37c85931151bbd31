// The end of a response: keep-alive or close; session binding by cookie.
#include "engine/WebUser.h"

bool CWebUser::ResponseComplete() { return false; }
bool CWebUser::KeepsConnection() { return false; }
void CWebUser::NewSessionID() {}
void CWebUser::AttachSessionFromCookie() {}
HRESULT CWebUser::get_SessionVars(IWebSessions** pVal) {
  if (pVal) *pVal = nullptr;
  return S_OK;
}
