// An ISAPI run: what ISAPIExecute takes from the connection for the worker
// (IsapiThreadProc) and the extension's callbacks, which may come from any
// thread of the extension, and what they leave for the completion
// (CWebUser::OnCGIDone).
//
// The extension's ConnID is the run's id, never a pointer: a process-wide
// table maps it to the run. Each callback looks its run up and works under
// the run's lock; the worker takes the entry out and marks the run closed
// before it posts the completion, so a callback that comes later (after
// HSE_REQ_DONE_WITH_SESSION, after the response is gone) finds nothing and
// touches nothing.
//
// The run holds references on the response, its request, the extension and
// the environment from ISAPIExecute to the worker's last step, so neither the
// response nor the library goes while the extension may still be in it. The
// callbacks never reach into the connection, the request or the response's
// status and headers: what they need was copied at ISAPIExecute, and what
// the extension sends for the status and headers is kept here and put into
// the response by the completion, on the connection's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/Cgi.h"
#include "gateway/isapi.h"

class CISAPIExtension;
class CWebHeaders;
class CWebRequest;
class CWebResponse;

struct CIsapiRun {
  CIsapiRun();
  ~CIsapiRun();
  CIsapiRun(const CIsapiRun&) = delete;
  CIsapiRun& operator=(const CIsapiRun&) = delete;

  // Ends a pending wait at once (the user lets go of the response). Any
  // thread.
  void Stop();

  // Puts what the extension sent for the status and headers into the
  // response, in the order it was sent; header lines for which `dropLine`
  // answers true are left out. On the connection's thread, once Finished.
  void ApplyTo(CWebResponse& response, bool (*dropLine)(const char* line)) const;

  // The ConnID the extension gets; never reused in the process.
  const uint64_t Id;

  // The worker's references, released at its end.
  CWebResponse* Response = nullptr;
  CWebRequest* Request = nullptr;
  CISAPIExtension* Extension = nullptr;
  CWebHeaders* Environment = nullptr;  // the CGI variables, for GetServerVariable

  // Taken at ISAPIExecute, narrow in the ANSI code page; the control block
  // points into these texts.
  std::string Method;
  std::string QueryString;
  std::string PathInfo;
  std::string PathTranslated;
  std::string ContentType;
  bool HasContentType = false;
  DWORD TotalBytes = 0;
  std::string AllRaw;        // the request's headers, name ": " value CR LF (non-empty values)
  std::string AllHttp;       // HTTP_NAME ": " value CR LF for every request header
  std::string BodyFile;      // the request's body file, or empty
  std::string HttpVersion;   // of the request, for the status lines
  std::string DocumentRoot;  // the user's, for the URL mappings
  bool Secure = false;
  BYTE NoData[1] = {0};  // lpbData: no body bytes come with the block
  EXTENSION_CONTROL_BLOCK Ecb{};

  // Everything below is guarded by Lock.
  std::mutex Lock;
  std::condition_variable Wake;  // Pending cleared or Stopped set
  bool Closed = false;           // the worker is done: callbacks fail
  bool Pending = false;          // from before HttpExtensionProc until HSE_REQ_DONE_WITH_SESSION
  bool Stopped = false;
  uint64_t ReadOffset = 0;  // ReadClient's place in the body file

  // What the extension sent for the status and headers, in order.
  struct Edit {
    enum Kind { StatusLine, Redirect, HeaderLine } kind;
    std::string text;  // the whole status line, the URL, or one header line
  };
  std::vector<Edit> Edits;

  // WriteClient's bytes: the response's GatewayOutput up to its limit, then
  // OverflowFile. The sink goes when the worker ends.
  std::string OverflowFile;
  std::unique_ptr<CGatewayOutputSink> Output;

  // Set by the worker once it is done with everything above.
  std::atomic<bool> Finished{false};
};

// The run that a ConnID stands for, while its worker has not ended; null for
// any other value.
std::shared_ptr<CIsapiRun> FindIsapiRun(HCONN connection);
