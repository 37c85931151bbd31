// The extension's side of an ISAPI run: server variables, the response
// body, the request body and the support requests. Each works under its
// run's lock on what ISAPIExecute copied for it; status and headers are
// kept as edits for the completion.
#include "gateway/IsapiCallbacks.h"

#include <cstring>
#include <new>
#include <string>

#include "common/BstrString.h"
#include "common/ByteBuffer.h"
#include "engine/WebUser.h"
#include "gateway/IsapiRun.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "rynplat/crt_string.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The run of a callback, open and locked for the callback's duration; empty
// when the ConnID stands for no running request.
class RunCall {
 public:
  explicit RunCall(HCONN connection) : run_(FindIsapiRun(connection)) {
    if (!run_) return;
    lock_ = std::unique_lock<std::mutex>(run_->Lock);
    if (run_->Closed) {
      lock_.unlock();
      run_.reset();
    }
  }
  explicit operator bool() const { return run_ != nullptr; }
  CIsapiRun* operator->() const { return run_.get(); }
  CIsapiRun& operator*() const { return *run_; }

 private:
  std::shared_ptr<CIsapiRun> run_;
  std::unique_lock<std::mutex> lock_;  // goes before the run
};

// Runs a callback's body for a running request; what it throws (no memory)
// becomes FALSE.
template <class F>
BOOL WithRun(HCONN connection, F body) {
  try {
    RunCall run(connection);
    if (!run) return Fail(ERROR_INVALID_PARAMETER);
    return body(*run);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Hands text and its zero byte out to a buffer of *size bytes: a size below
// that gives FALSE with ERROR_INSUFFICIENT_BUFFER; *size is then, and after
// a copy, the size needed.
BOOL HandOut(const std::string& text, LPVOID buffer, LPDWORD size) {
  const DWORD needed = text.size() < 0xFFFFFFFFu ? static_cast<DWORD>(text.size() + 1) : 0xFFFFFFFFu;
  if (*size < needed) {
    *size = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  std::memcpy(buffer, text.data(), needed - 1);
  static_cast<char*>(buffer)[needed - 1] = 0;
  *size = needed;
  return TRUE;
}

// The value of the CGI variable named `name` (case ignored), up to its
// first zero byte; empty when there is none. The collection's own look-up
// result lives only until its next look-up, so it is copied at once.
std::string Variable(CIsapiRun& run, const char* name) {
  if (!run.Environment) return {};
  CBstrString lower(name);
  lower.ToLower();
  const std::string key = EncodeText(CP_THREAD_ACP, lower.Bstr, lower.Length());
  const char* value = run.Environment->GetValueA(key.c_str());
  return value ? std::string(value) : std::string();
}

// The file of a URL under the user's document root, with "/" between its
// parts; empty without a root.
std::string MapUrl(const CIsapiRun& run, const std::string& url) {
  std::string path = ResolveDocumentPath(run.DocumentRoot, url);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Keeps the header lines of text: its LF-ended lines (a CR before the LF
// dropped) up to the first empty one; a last piece without LF is left out.
void KeepHeaderLines(CIsapiRun& run, const char* text) {
  CByteBuffer lines;
  lines.AppendString(text);
  while (char* line = lines.ReadLine()) {
    if (!*line) break;
    run.Edits.push_back({CIsapiRun::Edit::HeaderLine, line});
  }
}

void KeepStatusLine(CIsapiRun& run, const char* status) {
  run.Edits.push_back({CIsapiRun::Edit::StatusLine, run.HttpVersion + " " + status});
}

BOOL SupportRequest(CIsapiRun& run, DWORD code, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  switch (code) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
    case HSE_REQ_SEND_URL:
      if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
      run.Edits.push_back({CIsapiRun::Edit::Redirect, static_cast<const char*>(buffer)});
      return TRUE;

    case HSE_REQ_SEND_RESPONSE_HEADER:
      if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
      KeepStatusLine(run, static_cast<const char*>(buffer));
      // The header text comes where the data type would.
      if (dataType) KeepHeaderLines(run, reinterpret_cast<const char*>(dataType));
      return TRUE;

    case HSE_REQ_DONE_WITH_SESSION:
      run.Pending = false;
      run.Response->IsapiPending.store(0);
      run.Wake.notify_all();
      return TRUE;

    case HSE_REQ_MAP_URL_TO_PATH:
      if (!buffer || !size) return Fail(ERROR_INVALID_PARAMETER);
      return HandOut(MapUrl(run, static_cast<const char*>(buffer)), buffer, size);

    case HSE_REQ_MAP_URL_TO_PATH_EX: {
      if (!buffer || !dataType) return Fail(ERROR_INVALID_PARAMETER);
      const size_t most = size && *size ? *size : static_cast<size_t>(-1);
      const char* url = static_cast<const char*>(buffer);
      const std::string path = MapUrl(run, std::string(url, strnlen(url, most)));
      // The path and its zero byte must fit the field; nothing goes past it.
      if (path.size() >= HSE_URL_MAPEX_PATH_LEN) return Fail(ERROR_INSUFFICIENT_BUFFER);
      auto* info = reinterpret_cast<HSE_URL_MAPEX_INFO*>(dataType);
      std::memcpy(info->lpszPath, path.c_str(), path.size() + 1);
      info->dwFlags = HSE_URL_FLAGS_READ;
      return TRUE;
    }

    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
      const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info->pszStatus) KeepStatusLine(run, info->pszStatus);
      if (info->pszHeader && info->cchHeader) KeepHeaderLines(run, info->pszHeader);
      return TRUE;
    }

    case HSE_APPEND_LOG_PARAMETER:
    case HSE_REQ_TRANSMIT_FILE:
    case HSE_REQ_IS_KEEP_CONN:
      // Known, not carried out.
      MessageBeep(0xFFFFFFFF);
      return Fail(ERROR_NOT_SUPPORTED);

    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL WINAPI FilterGetServerVariable(HTTP_FILTER_CONTEXT*, LPSTR, LPVOID, LPDWORD) { return FALSE; }
BOOL WINAPI FilterAddResponseHeaders(HTTP_FILTER_CONTEXT*, LPSTR, DWORD) { return FALSE; }
BOOL WINAPI FilterWriteClient(HTTP_FILTER_CONTEXT*, LPVOID, LPDWORD, DWORD) { return FALSE; }
void* WINAPI FilterAllocMem(HTTP_FILTER_CONTEXT*, DWORD, DWORD) { return nullptr; }
BOOL WINAPI FilterServerSupportFunction(HTTP_FILTER_CONTEXT*, DWORD, PVOID, ULONG_PTR, ULONG_PTR) { return FALSE; }

}  // namespace

BOOL WINAPI IsapiGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize) {
  return WithRun(hConn, [&](CIsapiRun& run) {
    if (!lpszVariableName || !lpdwSize) return Fail(ERROR_INVALID_PARAMETER);
    if (_stricmp(lpszVariableName, "ALL_RAW") == 0) return HandOut(run.AllRaw, lpvBuffer, lpdwSize);
    if (_stricmp(lpszVariableName, "ALL_HTTP") == 0) return HandOut(run.AllHttp, lpvBuffer, lpdwSize);
    return HandOut(Variable(run, lpszVariableName), lpvBuffer, lpdwSize);
  });
}

BOOL WINAPI IsapiWriteClient(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD) {
  return WithRun(ConnID, [&](CIsapiRun& run) {
    // Every write is taken at once, HSE_IO_ASYNC too; no completion follows.
    if (!lpdwBytes || (*lpdwBytes && !Buffer)) return Fail(ERROR_INVALID_PARAMETER);
    if (*lpdwBytes) run.Output->Add(static_cast<const char*>(Buffer), *lpdwBytes);
    return TRUE;
  });
}

BOOL WINAPI IsapiReadClient(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize) {
  return WithRun(ConnID, [&](CIsapiRun& run) {
    if (!lpdwSize || (*lpdwSize && !lpvBuffer)) return Fail(ERROR_INVALID_PARAMETER);
    if (run.BodyFile.empty()) return Fail(ERROR_HANDLE_EOF);
    const int fd = _open(run.BodyFile.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return Fail(ERROR_FILE_NOT_FOUND);
    int n = -1;
    if (_lseeki64(fd, static_cast<LONGLONG>(run.ReadOffset), SEEK_SET) >= 0)
      n = _read(fd, lpvBuffer, *lpdwSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : *lpdwSize);
    _close(fd);
    if (n < 0) return Fail(ERROR_READ_FAULT);
    *lpdwSize = static_cast<DWORD>(n);
    run.ReadOffset += static_cast<uint64_t>(n);
    return TRUE;
  });
}

BOOL WINAPI IsapiServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                       LPDWORD lpdwDataType) {
  return WithRun(hConn, [&](CIsapiRun& run) { return SupportRequest(run, dwHSERequest, lpvBuffer, lpdwSize, lpdwDataType); });
}

void FillFilterContext(HTTP_FILTER_CONTEXT* context, bool secure, HCONN connection) {
  *context = HTTP_FILTER_CONTEXT{};
  context->cbSize = sizeof *context;
  context->Revision = 0x00070000;
  context->fIsSecurePort = secure ? TRUE : FALSE;
  context->pFilterContext = connection;
  context->GetServerVariable = FilterGetServerVariable;
  context->AddResponseHeaders = FilterAddResponseHeaders;
  context->WriteClient = FilterWriteClient;
  context->AllocMem = FilterAllocMem;
  context->ServerSupportFunction = FilterServerSupportFunction;
}
