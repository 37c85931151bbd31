// CGI execution: CGIExecute, the CGI variables and the worker that runs the
// program, feeds it the request body and collects its output.
#include "gateway/Cgi.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/ComException.h"
#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "engine/WebUser.h"
#include "objects/BodyFile.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"
#include "server/rynWebServerCom.h"
#include "transport/rynWinSocket.h"

namespace {

std::atomic<uint64_t> g_nextRunId{1};

// The worker's argument: the response (one reference, taken by CGIExecute)
// and the run.
struct CgiStart {
  CWebResponse* Response;
  std::shared_ptr<CCgiRun> Run;
};

void CloseEnd(HANDLE& pipe) {
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  pipe = INVALID_HANDLE_VALUE;
}

void ClosePipes(CWebResponse& r) {
  CloseEnd(r.GatewayStdinRead);
  CloseEnd(r.GatewayStdinWrite);
  CloseEnd(r.GatewayStdoutRead);
  CloseEnd(r.GatewayStdoutWrite);
}

// ---------------------------------------------------------------------------
// The CGI variables

void AddVariable(CWebHeaders* env, const char* name, BSTR value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;  // copied by Add
  const HRESULT hr = env->Add(CBstrString(name), v, nullptr);
  if (FAILED(hr)) throw CComException(hr);
}

void AddVariable(CWebHeaders* env, const char* name, const char* value) {
  AddVariable(env, name, CBstrString(value).Bstr);
}

void AddNumber(CWebHeaders* env, const char* name, unsigned value) {
  AddVariable(env, name, std::to_string(value).c_str());
}

// The first header of that name (case ignored), or null.
ryn::ComPtr<CWebHeader> FindHeader(CWebHeaders* headers, const char* name) {
  CBstrString wanted(name);
  VARIANT index;
  index.vt = VT_BSTR;
  index.bstrVal = wanted.Bstr;
  IWebHeader* found = nullptr;
  if (FAILED(headers->Lookup(index, &found, false)) || !found) return {};
  return ryn::ComPtr<CWebHeader>::Attach(static_cast<CWebHeader*>(found));
}

// The server's environment, entry by entry up to the first empty one; an
// entry without "=" is left out.
void AddProcessEnvironment(CWebHeaders* env) {
  LPSTR block = GetEnvironmentStringsA();
  if (!block) return;
  try {
    for (const char* entry = block; *entry; entry += std::strlen(entry) + 1) {
      const char* equals = std::strchr(entry, '=');
      if (!equals) continue;
      CBstrString name, value;
      name.SetMultiByte(0, entry, static_cast<size_t>(equals - entry));
      value.SetMultiByte(0, equals + 1);
      VARIANT v;
      v.vt = VT_BSTR;
      v.bstrVal = value.Bstr;
      const HRESULT hr = env->Add(name, v, nullptr);
      if (FAILED(hr)) throw CComException(hr);
    }
  } catch (...) {
    FreeEnvironmentStringsA(block);
    throw;
  }
  FreeEnvironmentStringsA(block);
}

void AddRequestVariables(CWebHeaders* env, CWebUser& user, CrynWebServerCom& server, CWebRequest& request,
                         BSTR scriptName, BSTR scriptPath) {
  AddVariable(env, "DOCUMENT_ROOT", server.CopyDocumentRoot().Bstr);
  AddVariable(env, "GATEWAY_INTERFACE", "CGI/1.1");
  AddVariable(env, "SERVER_NAME", server.CopyServerName().Bstr);
  AddVariable(env, "REMOTE_HOST", static_cast<BSTR>(nullptr));
  AddVariable(env, "REMOTE_ADDR", user.RemoteIP.Bstr);
  AddNumber(env, "REMOTE_PORT", static_cast<unsigned>(user.RemotePort));
  CBstrString hostname;
  server.get_MyHostname(hostname.Receive());
  AddVariable(env, "SERVER_ADDR", hostname.Bstr);
  AddNumber(env, "SERVER_PORT", static_cast<unsigned>(server.Port));
  AddVariable(env, "SERVER_PROTOCOL", request.HttpVersion.Bstr);

  const CBstrString& target = request.FullURI;
  const std::u16string full(target.Bstr ? target.Bstr : u"", target.Length());
  const size_t question = full.find(u'?');
  const CBstrString query = question == std::u16string::npos
                                ? CBstrString()
                                : CBstrString(full.data() + question + 1,
                                              static_cast<UINT>(full.size() - question - 1));
  AddVariable(env, "QUERY_STRING", query.Bstr);
  AddVariable(env, "REQUEST_METHOD", request.Method.Bstr);
  AddVariable(env, "REQUEST_URI", target.Bstr);

  const ryn::ComPtr<CWebHeader> length = FindHeader(request.Headers, "Content-Length");
  if (length) {
    AddVariable(env, "CONTENT_LENGTH", length->Value.Bstr);
    AddVariable(env, "HTTP_CONTENT_LENGTH", length->Value.Bstr);
  }
  const ryn::ComPtr<CWebHeader> type = FindHeader(request.Headers, "Content-Type");
  if (type) {
    AddVariable(env, "CONTENT_TYPE", type->Value.Bstr);
    AddVariable(env, "HTTP_CONTENT_TYPE", type->Value.Bstr);
  } else if (request.Method == u"POST" && length && !length->Value.IsEmpty()) {
    AddVariable(env, "CONTENT_TYPE", "application/x-www-form-urlencoded");
    AddVariable(env, "HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded");
  }

  AddVariable(env, "SCRIPT_NAME", scriptName);
  AddVariable(env, "PATH_INFO", scriptName);
  AddVariable(env, "PATH_TRANSLATED", scriptPath);
  AddNumber(env, "HTTP_KEEP_ALIVE", static_cast<unsigned>(static_cast<int>(server.Timeout)));

  static const struct {
    const char* variable;
    const char* header;
  } kPassed[] = {
      {"HTTP_HOST", "host"},
      {"HTTP_ACCEPT", "accept"},
      {"HTTP_ACCEPT_CHARSET", "accept-charset"},
      {"HTTP_ACCEPT_ENCODING", "accept-encoding"},
      {"HTTP_ACCEPT_LANGUAGE", "accept-language"},
      {"HTTP_USER_AGENT", "user-agent"},
      {"HTTP_CONNECTION", "connection"},
  };
  for (const auto& row : kPassed) {
    const ryn::ComPtr<CWebHeader> header = FindHeader(request.Headers, row.header);
    if (header && !header->Value.IsEmpty()) AddVariable(env, row.variable, header->Value.Bstr);
  }
  AddVariable(env, "HTTPS", server.Secure != 0 ? "1" : "0");
}

// The block the program gets: NAME=value and a zero byte per variable, the
// names upper-cased, all in the ANSI code page; one more zero byte.
std::string EnvironmentBlock(CWebHeaders* env) {
  std::string block;
  for (CWebHeader* item : env->Items) {
    CBstrString name(item->Name);
    name.ToUpper();
    block += EncodeText(CP_ACP, name.Bstr, name.Length());
    block += '=';
    block += EncodeText(CP_ACP, item->Value.Bstr, item->Value.Length());
    block += '\0';
  }
  block += '\0';
  return block;
}

// ---------------------------------------------------------------------------
// The worker

}  // namespace

CGatewayOutputSink::~CGatewayOutputSink() {
  if (file_ >= 0) _close(file_);
}

void CGatewayOutputSink::Add(const char* data, uint32_t n) {
  const uint32_t held = held_.GetLength();
  const uint32_t room = held < kCgiOutputInMemory ? kCgiOutputInMemory - held : 0;
  const uint32_t kept = n < room ? n : room;
  if (kept) held_.Append(data, kept);
  if (kept == n || failed_) return;
  if (file_ < 0) {
    CBstrString name = MakeTempBodyFile();
    if (!name.IsEmpty()) {
      overflowFile_ = name.ToAnsi();
      file_ = _open(overflowFile_.c_str(), _O_WRONLY | _O_BINARY);
    }
    if (file_ < 0) {
      failed_ = true;
      return;
    }
  }
  const int rest = static_cast<int>(n - kept);
  if (_write(file_, data + kept, static_cast<unsigned>(rest)) != rest) failed_ = true;
}

namespace {

// Runs the program to its end, or until the run is stopped; the completion
// code: 0 once the program was started, else the reason it was not.
DWORD RunProgram(CWebResponse& r, CCgiRun& run) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = r.GatewayStdinRead;
  startup.hStdOutput = r.GatewayStdoutWrite;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(nullptr, run.CommandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                                      run.Environment.data(), nullptr, &startup, &process);
  const DWORD error = started ? 0 : GetLastError();
  // The program holds its own ends now; ours would keep it from ever seeing
  // the end of its input, and us from seeing the end of its output.
  CloseEnd(r.GatewayStdinRead);
  CloseEnd(r.GatewayStdoutWrite);
  if (!started) return error ? error : ERROR_INVALID_FUNCTION;
  if (process.hThread) CloseHandle(process.hThread);

  r.GatewayOutput.Clear();
  DWORD noWait = PIPE_NOWAIT;
  SetNamedPipeHandleState(r.GatewayStdinWrite, &noWait, nullptr, nullptr);
  SetNamedPipeHandleState(r.GatewayStdoutRead, &noWait, nullptr, nullptr);
  CGatewayOutputSink sink(r.GatewayOutput, run.OverflowFile);
  std::unique_ptr<char[]> piece(new char[kCgiPipePiece]);
  bool outputOpen = true;
  bool tailQueued = false;

  // One read of what waits in the output pipe; false once it has ended.
  auto readOutput = [&](DWORD most) {
    DWORD n = 0;
    if (ReadFile(r.GatewayStdoutRead, piece.get(), most < kCgiPipePiece ? most : kCgiPipePiece, &n, nullptr)) {
      sink.Add(piece.get(), n);
      return true;
    }
    return GetLastError() == ERROR_NO_DATA;
  };

  for (;;) {
    // The input: the body file in pieces, then CR LF NUL; then the end.
    if (r.GatewayStdinWrite != INVALID_HANDLE_VALUE && r.GatewayInput.GetLength() == 0) {
      const int n = run.BodyFile >= 0 ? _read(run.BodyFile, piece.get(), kCgiPipePiece) : 0;
      if (n > 0) {
        r.GatewayInput.Append(piece.get(), static_cast<size_t>(n));
      } else if (!tailQueued) {
        r.GatewayInput.Append("\r\n\0", 3);
        tailQueued = true;
      } else {
        CloseEnd(r.GatewayStdinWrite);
      }
    }

    HANDLE waits[4];
    DWORD count = 0;
    waits[count++] = run.StopEvent;
    waits[count++] = process.hProcess;
    if (outputOpen) waits[count++] = r.GatewayStdoutRead;
    if (r.GatewayStdinWrite != INVALID_HANDLE_VALUE) waits[count++] = r.GatewayStdinWrite;
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (woke == WAIT_FAILED || woke == WAIT_OBJECT_0 || !r.GatewayKeepRunning.load()) {
      TerminateProcess(process.hProcess, 0);
      WaitForSingleObject(process.hProcess, INFINITE);
      break;
    }

    // Every end that is ready gets its turn, so neither starves the other.
    if (outputOpen) outputOpen = readOutput(kCgiPipePiece);
    if (r.GatewayStdinWrite != INVALID_HANDLE_VALUE && r.GatewayInput.GetLength() > 0) {
      DWORD written = 0;
      if (WriteFile(r.GatewayStdinWrite, r.GatewayInput.GetData(), r.GatewayInput.GetLength(), &written, nullptr)) {
        r.GatewayInput.Consume(written);
      } else {
        // The program stopped reading: its input ends here.
        r.GatewayInput.Clear();
        CloseEnd(r.GatewayStdinWrite);
      }
    }

    if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
      // Everything the program wrote is in the pipe by now: take exactly
      // that much, not up to the end, which a child it left behind may hold
      // back for as long as it likes.
      DWORD left = 0;
      if (outputOpen && PeekNamedPipe(r.GatewayStdoutRead, nullptr, 0, nullptr, &left, nullptr)) {
        while (left > 0) {
          DWORD n = 0;
          if (!ReadFile(r.GatewayStdoutRead, piece.get(), left < kCgiPipePiece ? left : kCgiPipePiece, &n, nullptr))
            break;
          sink.Add(piece.get(), n);
          left -= n < left ? n : left;
        }
      }
      break;
    }
  }
  CloseHandle(process.hProcess);  // reaps it
  return 0;
}

DWORD WINAPI CgiThreadProc(LPVOID parameter) {
  // The component's code runs here until the very end of the thread.
  ryn::GetModule().Lock();
  std::unique_ptr<CgiStart> start(static_cast<CgiStart*>(parameter));
  CWebResponse* response = start->Response;
  std::shared_ptr<CCgiRun> run = std::move(start->Run);
  start.reset();

  DWORD code;
  try {
    code = RunProgram(*response, *run);
  } catch (...) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  ClosePipes(*response);
  response->GatewayInput.Clear();
  if (run->BodyFile >= 0) _close(run->BodyFile);
  run->BodyFile = -1;
  CWebRequest* request = run->Request;
  run->Request = nullptr;
  run->Code = code;
  const uint64_t id = run->Id;
  run->Finished.store(true, std::memory_order_release);
  response->GatewayAlive.store(0);

  // Only a response that still belongs to its connection is completed; a
  // window that is gone takes the post harmlessly.
  if (ryn::ComPtr<CWebUser> user = response->AcquireUser()) {
    if (HWND window = user->ConnectionWindow.load())
      PostMessageA(window, WM_SOCKET_COMPLETION, code, static_cast<LPARAM>(id));
  }
  run.reset();
  if (request) request->ReleaseObject();
  response->ReleaseObject();
  ryn::GetModule().Unlock();
  return 0;
}

// ---------------------------------------------------------------------------
// CGIExecute

bool GivenText(const VARIANT& v, BSTR* text) {
  if (v.vt == VT_BSTR) {
    *text = v.bstrVal;
    return true;
  }
  if (v.vt == (VT_BSTR | VT_BYREF)) {
    *text = v.pbstrVal ? *v.pbstrVal : nullptr;
    return true;
  }
  return false;
}

}  // namespace

void GatewayScript(CWebRequest& request, CWebUser& user, const VARIANT& scriptName, const VARIANT& scriptPath,
                   CBstrString* name, CBstrString* path) {
  BSTR given;
  if (GivenText(scriptName, &given))
    *name = CBstrString(static_cast<const OLECHAR*>(given));
  else
    request.get_URI(name->Receive());
  if (GivenText(scriptPath, &given)) {
    *path = CBstrString(static_cast<const OLECHAR*>(given));
  } else {
    // The engine's paths use "\\"; the gateway gets the form it can open.
    user.ResolveURI(*name, path->Receive());
    for (UINT i = 0; i < path->Length(); ++i)
      if (path->Bstr[i] == u'\\') path->Bstr[i] = u'/';
  }
}

namespace {

// CGIExecute on the connection's thread; `user` is the connection when the
// response is still its current one.
HRESULT StartCgiRun(CWebResponse& r, CWebUser* user, BSTR fullPath, const VARIANT& scriptName,
                    const VARIANT& scriptPath) {
  // A run that is being prepared (the host is in its CGIStart) counts as
  // running too, so a CGIExecute from inside that event cannot start a second.
  if (r.CgiThread || r.CgiRun) return ryn::ReportError(CLSID_WebResponse, 30007);
  if (r.IsapiThread || r.IsapiRun) return ryn::ReportError(CLSID_WebResponse, 30013);
  r.Delivery = Manual;
  if (!user || !r.Request || !r.Server) return E_FAIL;

  CBstrString name, path;
  GatewayScript(*r.Request, *user, scriptName, scriptPath, &name, &path);

  auto run = std::make_shared<CCgiRun>();
  CWebHeaders* env = r.BuildCGIEnvironment(name, path);
  if (!env) return E_FAIL;
  r.GatewayEnvironment = env;
  r.CgiRun = run;
  auto undo = [&] {
    ClosePipes(r);
    r.GatewayKeepRunning.store(0);
    r.GatewayAlive.store(0);
    if (r.GatewayEnvironment) r.GatewayEnvironment->ReleaseObject();
    r.GatewayEnvironment = nullptr;
    r.CgiRun.reset();
    return E_FAIL;
  };
  try {
    const int going =
        user->NotifyHost(&CrynWebServerCom::NotifyCGIStart, fullPath, static_cast<IWebHeaders*>(env));
    // The server went away, or the connection ended or moved on meanwhile:
    // nothing would complete or stop the run.
    if (!going || user->Closed || user->Response != &r) return undo();

    r.GatewayPath = CBstrString(static_cast<const OLECHAR*>(fullPath));
    r.GatewayScriptName = name;
    r.GatewayScriptPath = path;
    run->CommandLine = EncodeText(CP_ACP, r.GatewayPath.Bstr, r.GatewayPath.Length());
    run->Environment = EnvironmentBlock(env);
    run->StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!run->StopEvent || !CreatePipe(&r.GatewayStdoutRead, &r.GatewayStdoutWrite, nullptr, 0) ||
        !CreatePipe(&r.GatewayStdinRead, &r.GatewayStdinWrite, nullptr, 0))
      return undo();
    if (!r.Request->Filename.IsEmpty())
      run->BodyFile = _open(r.Request->Filename.ToAnsi(), _O_RDONLY | _O_BINARY);
    auto start = std::make_unique<CgiStart>(CgiStart{&r, run});

    r.GatewayKeepRunning.store(1);
    r.GatewayAlive.store(1);
    r.AddRefObject();
    r.Request->AddRefObject();
    run->Request = r.Request;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, CgiThreadProc, start.get(), 0, &threadId);
    if (!thread) {
      run->Request = nullptr;
      r.Request->ReleaseObject();
      r.ReleaseObject();
      return undo();
    }
    start.release();  // the worker's now
    r.CgiThread = thread;
    r.GatewayThreadId = threadId;
    return S_OK;
  } catch (...) {
    return undo();
  }
}

}  // namespace

CCgiRun::CCgiRun() : Id(g_nextRunId.fetch_add(1)) {}

CCgiRun::~CCgiRun() {
  if (StopEvent) CloseHandle(StopEvent);
  if (BodyFile >= 0) _close(BodyFile);
  if (!OverflowFile.empty()) DeleteFileA(OverflowFile.c_str());
}

CWebHeaders* CWebResponse::BuildCGIEnvironment(BSTR scriptName, BSTR scriptPath) {
  ryn::ComPtr<CWebUser> user = AcquireUser();
  CrynWebServerCom* server = Server;
  if (!user || !server || !user->Server.load() || !user->Request) return nullptr;
  CWebHeaders* env = nullptr;
  if (FAILED(ryn::CreateObject(&env))) return nullptr;
  const HRESULT hr = ComGuard([&] {
    AddProcessEnvironment(env);
    AddRequestVariables(env, *user, *server, *user->Request, scriptName, scriptPath);
    return S_OK;
  });
  if (FAILED(hr)) {
    env->ReleaseObject();
    return nullptr;
  }
  return env;
}

HRESULT StartGatewayRun(CWebResponse& r, const std::function<HRESULT(CWebUser*)>& start) {
  return ComGuard([&]() -> HRESULT {
    ryn::ComPtr<CWebUser> user = r.AcquireUser();
    if (!user) return start(nullptr);
    // Like Send: the run starts on the thread that serves the connection.
    return user->CallOnServingThread([&]() -> HRESULT {
      CWebUser* current = r.User == user.Get() && user->Response == &r ? user.Get() : nullptr;
      return ComGuard([&] { return start(current); });
    });
  });
}

HRESULT CWebResponse::CGIExecute(BSTR FullPath, VARIANT ScriptName, VARIANT ScriptPath) {
  return StartGatewayRun(*this, [&](CWebUser* user) { return StartCgiRun(*this, user, FullPath, ScriptName, ScriptPath); });
}
