// The ISAPI interface as this server offers it to extension and filter
// libraries: the structures the server hands to their entry points, the
// callbacks inside them, the codes they exchange and the entry points a
// library exports (extern "C", by these names).
//
// Layouts are the natural ones of the platform: on 64-bit Linux handles,
// texts and callbacks are 8 bytes wide, DWORD and BOOL stay 4 bytes. A
// library must be built against this header, not against a 32-bit layout.
#pragma once

#include "rynplat/types.h"
#include "rynplat/win.h"

// ---------------------------------------------------------------------------
// Version information, filled by the library's version entry point. The
// server hands both structures zero-filled.

constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
constexpr DWORD SF_MAX_FILTER_DESC_LEN = 257;

struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};
static_assert(sizeof(HSE_VERSION_INFO) == 260);

struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;  // offered by the server: 0
  DWORD dwFilterVersion;
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;  // notifications the filter wants (SF_NOTIFY_*)
};
static_assert(sizeof(HTTP_FILTER_VERSION) == 272);

// ---------------------------------------------------------------------------
// Extensions

// The connection handle: the extension passes it back to every callback.
typedef LPVOID HCONN;

// Results of HttpExtensionProc.
constexpr DWORD HSE_STATUS_SUCCESS = 1;
constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr DWORD HSE_STATUS_PENDING = 3;  // the extension ends the request later with HSE_REQ_DONE_WITH_SESSION
constexpr DWORD HSE_STATUS_ERROR = 4;

// Request codes of ServerSupportFunction.
constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
constexpr DWORD HSE_REQ_SEND_URL = 2;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;
constexpr DWORD HSE_REQ_MAP_URL_TO_PATH = 1001;
constexpr DWORD HSE_APPEND_LOG_PARAMETER = 1003;
constexpr DWORD HSE_REQ_TRANSMIT_FILE = 1006;
constexpr DWORD HSE_REQ_IS_KEEP_CONN = 1008;
constexpr DWORD HSE_REQ_MAP_URL_TO_PATH_EX = 1012;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;

constexpr DWORD HSE_LOG_BUFFER_LEN = 80;

// The request as the extension sees it. Texts are narrow, in the ANSI code
// page, and stay valid until HttpExtensionProc returns (or, after
// HSE_STATUS_PENDING, until HSE_REQ_DONE_WITH_SESSION).
struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;  // sizeof(EXTENSION_CONTROL_BLOCK)
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;  // length of the request body
  DWORD cbAvailable;   // body bytes at lpbData; the rest comes through ReadClient
  LPBYTE lpbData;
  LPSTR lpszContentType;  // null when the request has none

  // Copies a variable and its zero byte into buffer. A buffer too small
  // gives FALSE, last error ERROR_INSUFFICIENT_BUFFER and the size needed.
  BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  // Appends *lpdwBytes bytes to the response body.
  BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  // Reads the next body bytes; *lpdwSize 0 at the end of the body.
  BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(WINAPI* ServerSupportFunction)
  (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
};

// HSE_REQ_SEND_RESPONSE_HEADER_EX: status text ("404 Not Found") and header
// lines, each ended by CR LF, the block ended by an empty line.
struct HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus;
  LPCSTR pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
};

// HSE_REQ_MAP_URL_TO_PATH_EX: the file path of a URL.
constexpr DWORD HSE_URL_MAPEX_PATH_LEN = 260;
constexpr DWORD HSE_URL_FLAGS_READ = 0x00000001;

struct HSE_URL_MAPEX_INFO {
  CHAR lpszPath[HSE_URL_MAPEX_PATH_LEN];
  DWORD dwFlags;
  DWORD cchMatchingPrefix;
  DWORD cchMatchingURL;
  DWORD dwReserved1;
  DWORD dwReserved2;
};

// ---------------------------------------------------------------------------
// Filters

// Notification types.
constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;

// Results of HttpFilterProc.
constexpr DWORD SF_STATUS_REQ_FINISHED = 0x08000000;
constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x08000001;
constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;
constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;
constexpr DWORD SF_STATUS_REQ_ERROR = 0x08000004;
constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x08000005;

struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;    // sizeof(HTTP_FILTER_CONTEXT)
  DWORD Revision;  // 0x00070000
  PVOID ServerContext;
  DWORD ulReserved;
  BOOL fIsSecurePort;
  PVOID pFilterContext;

  BOOL(WINAPI* GetServerVariable)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(WINAPI* AddResponseHeaders)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszHeaders, DWORD dwReserved);
  BOOL(WINAPI* WriteClient)(HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  void*(WINAPI* AllocMem)(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
  BOOL(WINAPI* ServerSupportFunction)(HTTP_FILTER_CONTEXT* pfc, DWORD sfReq, PVOID pData, ULONG_PTR ul1, ULONG_PTR ul2);
};

// ---------------------------------------------------------------------------
// Entry points of a library

typedef BOOL(WINAPI* PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
// Called once as the server lets go of the library; dwFlags is 0.
typedef BOOL(WINAPI* PFN_TERMINATEEXTENSION)(DWORD dwFlags);
typedef BOOL(WINAPI* PFN_GETFILTERVERSION)(HTTP_FILTER_VERSION* pVer);
typedef DWORD(WINAPI* PFN_HTTPFILTERPROC)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID pvNotification);

// An extension exports GetExtensionVersion and HttpExtensionProc, a filter
// GetFilterVersion and HttpFilterProc; a library may be both. The
// declarations make a definition with another signature fail to compile.
extern "C" {
BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer);
DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
BOOL WINAPI TerminateExtension(DWORD dwFlags);
BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* pVer);
DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID pvNotification);
}
