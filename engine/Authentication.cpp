// Checking the credentials of a request.
#include "engine/WebUser.h"

// Until Basic, NTLM and certificate checks are in place every request passes.
bool CWebUser::Authenticate() { return true; }

HRESULT CWebUser::TestNTLMResponse(BSTR, VARIANT_BOOL* pVal) {
  if (pVal) *pVal = VARIANT_FALSE;
  return E_NOTIMPL;
}
