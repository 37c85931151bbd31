// The status line and header block of a response, and deflate.
#include "engine/WebUser.h"

HRESULT CWebUser::SendResponseHeaders() { return E_NOTIMPL; }
