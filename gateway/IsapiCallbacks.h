// The server callbacks an extension gets in its control block, and the
// context a filter gets (whose callbacks all fail). Every callback may come
// from any thread; it finds its run from the ConnID (gateway/IsapiRun.h) and
// answers FALSE with the thread's last error ERROR_INVALID_PARAMETER for one
// that stands for no running request.
#pragma once

#include "gateway/isapi.h"

BOOL WINAPI IsapiGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
BOOL WINAPI IsapiWriteClient(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
BOOL WINAPI IsapiReadClient(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
BOOL WINAPI IsapiServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                       LPDWORD lpdwDataType);

// The context of a filter's one call: its callbacks do nothing and answer 0.
void FillFilterContext(HTTP_FILTER_CONTEXT* context, bool secure, HCONN connection);
