// The end of a gateway run on the connection's thread: the completion that
// turns what the worker collected into the response, and stopping a run
// whose response the connection lets go of.
#include "engine/WebUser.h"

#include <memory>
#include <string>

#include "gateway/Cgi.h"
#include "gateway/IsapiRun.h"
#include "objects/WebHeaders.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"
#include "server/rynWebServerCom.h"
#include "transport/rynWinSocket.h"

namespace {

// Header lines of a program that would contradict the framing the engine
// gives the body itself.
bool IsFramingHeader(const char* line) {
  const char* separator = std::strstr(line, ": ");
  if (!separator) return false;
  const size_t n = static_cast<size_t>(separator - line);
  for (const char* name : {"transfer-encoding", "connection", "content-length"})
    if (n == std::strlen(name) && _strnicmp(line, name, n) == 0) return true;
  return false;
}

// Writes the bytes left in the output, then the overflow file, into the
// response's body file (a temporary one of its own, made when the body file
// is not). Nothing is written when no such file can be had.
void WriteGatewayBody(CWebResponse& response, const std::string& overflowFile) {
  CByteBuffer& output = response.GatewayOutput;
  const bool overflow = !overflowFile.empty();
  if (output.GetLength() == 0 && !overflow) return;  // the body stays as it was
  if (!response.BodyIsTemp && !response.CreateTempBodyFile()) return;
  const int fd = _open(response.Filename.ToAnsi(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  bool ok = output.GetLength() == 0 ||
            _write(fd, output.GetData(), output.GetLength()) == static_cast<int>(output.GetLength());
  if (ok && overflow) {
    const int in = _open(overflowFile.c_str(), _O_RDONLY | _O_BINARY);
    if (in >= 0) {
      std::unique_ptr<char[]> piece(new char[kCgiPipePiece]);
      int n;
      while (ok && (n = _read(in, piece.get(), kCgiPipePiece)) > 0) ok = _write(fd, piece.get(), n) == n;
      _close(in);
    }
  }
  _close(fd);
}

}  // namespace

void CWebUser::OnCGIDone(WPARAM wParam, BaseSocket*) {
  if (Closed || !Response) return;
  CWebResponse* response = Response;
  const bool cgi = response->IsapiThread == nullptr;
  // Only the completion of the current response's own run, once its worker
  // is done with it: a late one from an earlier response finds none.
  if (cgi ? !response->CgiRun || !response->CgiRun->Finished.load(std::memory_order_acquire)
          : !response->IsapiRun || !response->IsapiRun->Finished.load(std::memory_order_acquire))
    return;
  // Never inside a host event of this connection (a handler that pumps
  // messages): it comes again when the event is over.
  if (EventDepth.load() > 0) {
    CompletionHeld = true;
    HeldCompletion = wParam;
    return;
  }
  ryn::ComPtr<CWebUser> hold(this);
  ryn::ComPtr<CWebResponse> keep(response);
  const std::shared_ptr<CCgiRun> run = std::move(response->CgiRun);
  const std::shared_ptr<CIsapiRun> isapi = std::move(response->IsapiRun);
  const DWORD code = run ? run->Code : static_cast<DWORD>(wParam);

  response->Delivery = Automatic;
  if (response->CgiThread) CloseHandle(response->CgiThread);
  if (response->IsapiThread) CloseHandle(response->IsapiThread);
  response->CgiThread = nullptr;
  response->IsapiThread = nullptr;
  if (response->GatewayEnvironment) response->GatewayEnvironment->ReleaseObject();
  response->GatewayEnvironment = nullptr;
  response->GatewayAlive.store(0);
  response->GatewayKeepRunning.store(0);
  response->GatewayExtension = nullptr;

  // A response that the host sent during the run is on the wire already:
  // the output changes neither its headers nor its body.
  if (Phase < HeadersQueued) {
    if (code != 0) {
      CByteBuffer detail;
      detail.AppendString("Error description: <b>Could not execute CGI ");
      const char* path = response->GatewayPath.ToAnsi();
      HtmlEscape(path, std::strlen(path), &detail);
      detail.AppendString("</b>");
      SendErrorPage(500, "Internal server error", detail.GetData());
    } else {
      if (isapi) isapi->ApplyTo(*response, IsFramingHeader);
      if (response->StatusCode == 0) response->StatusCode = 200;
      if (cgi) {
        // Header lines up to the first empty one; the rest is the body.
        while (char* line = response->GatewayOutput.ReadLine()) {
          if (!*line) break;
          if (!IsFramingHeader(line)) response->Headers->ParseLineA(line);
        }
      }
      WriteGatewayBody(*response, run ? run->OverflowFile : isapi ? isapi->OverflowFile : std::string());
    }
  }
  response->GatewayOutput.Clear();

  if (cgi) {
    if (!Server.load()) return;
    const uint32_t generation = RequestGeneration;
    if (!NotifyHost(&CrynWebServerCom::NotifyCGIStop, static_cast<VARIANT_BOOL>(code == 0 ? VARIANT_TRUE
                                                                                          : VARIANT_FALSE)))
      return;
    if (Closed || Response != response || RequestGeneration != generation) return;
  }
  FinishResponse();
}

void CWebUser::ReplayHeldCompletion() {
  if (!CompletionHeld || EventDepth.load() > 0) return;
  CompletionHeld = false;
  if (HWND window = ConnectionWindow.load()) PostMessageA(window, WM_SOCKET_COMPLETION, HeldCompletion, 0);
}

void CWebUser::StopGatewayRun() {
  CWebResponse* response = Response;
  if (!response) return;
  response->GatewayKeepRunning.store(0);
  if (response->CgiRun && response->CgiRun->StopEvent) SetEvent(response->CgiRun->StopEvent);
  if (response->IsapiRun) response->IsapiRun->Stop();
}
