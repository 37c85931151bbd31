// A CGI run: what CGIExecute prepares on the connection's thread for the
// worker (CgiThreadProc), and what the worker leaves for the completion
// (CWebUser::OnCGIDone). The response holds the run in CgiRun and the worker
// a second reference, so either side may be the last to let go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "rynplat/oleauto.h"
#include "rynplat/win.h"

class CBstrString;
class CByteBuffer;
class CWebRequest;
class CWebResponse;
class CWebUser;

// At most this much of a program's output stays in GatewayOutput; the rest
// goes to the run's overflow file.
inline constexpr uint32_t kCgiOutputInMemory = 1u << 20;
// One read from the output pipe, one piece of input written to the program.
inline constexpr uint32_t kCgiPipePiece = 65536;

// The script name and path of a gateway run: ScriptName and ScriptPath where
// they hold text, else the request's URI and the document path that the
// user resolves it to (with "/" between its parts).
void GatewayScript(CWebRequest& request, CWebUser& user, const VARIANT& scriptName, const VARIANT& scriptPath,
                   CBstrString* name, CBstrString* path);

// Starts a gateway run of the response on the thread that serves its
// connection: start gets the connection's user, or null when the response is
// not (any more) its current one.
HRESULT StartGatewayRun(CWebResponse& r, const std::function<HRESULT(CWebUser*)>& start);

// Where a gateway's output goes (a CGI program's, an ISAPI extension's):
// `held` up to kCgiOutputInMemory bytes, the rest to an overflow file made at
// the first need, whose name goes to `overflowFile`. A file that cannot be
// made or written drops the rest.
class CGatewayOutputSink {
 public:
  CGatewayOutputSink(CByteBuffer& held, std::string& overflowFile) : held_(held), overflowFile_(overflowFile) {}
  ~CGatewayOutputSink();
  CGatewayOutputSink(const CGatewayOutputSink&) = delete;
  CGatewayOutputSink& operator=(const CGatewayOutputSink&) = delete;

  void Add(const char* data, uint32_t n);

 private:
  CByteBuffer& held_;
  std::string& overflowFile_;
  int file_ = -1;
  bool failed_ = false;
};

struct CCgiRun {
  CCgiRun();
  ~CCgiRun();
  CCgiRun(const CCgiRun&) = delete;
  CCgiRun& operator=(const CCgiRun&) = delete;

  // Distinguishes the runs of the process; posted with the completion.
  uint64_t Id;
  // Set (with GatewayKeepRunning cleared) to end the run: the program's
  // group is killed and the worker leaves.
  HANDLE StopEvent = nullptr;

  // Made by CGIExecute, read by the worker.
  std::string CommandLine;  // GatewayPath in the ANSI code page
  std::string Environment;  // the environment block
  int BodyFile = -1;        // the request's body file, open for reading, or -1
  CWebRequest* Request = nullptr;  // the worker's reference to the request

  // Written by the worker, read by the completion once Finished is set.
  std::string OverflowFile;  // output after the first kCgiOutputInMemory bytes; deleted with the run
  DWORD Code = 0;            // the completion code
  std::atomic<bool> Finished{false};
};
