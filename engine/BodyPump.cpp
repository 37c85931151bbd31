// Moving a response to the network: the pump, chunks, the script filter.
#include "engine/WebUser.h"

bool CWebUser::SendPump(BaseSocket*) { return true; }
void CWebUser::ScriptFilter(const char* data, uint32_t length, CByteBuffer* out) { out->Append(data, length); }
HRESULT CWebUser::SendChunk(BSTR) { return E_NOTIMPL; }
HRESULT CWebUser::SendResponse() { return E_NOTIMPL; }
HRESULT CWebUser::FinishResponse() { return E_NOTIMPL; }
