// ISAPI execution: ISAPIExecute, the table of runs behind the ConnID
// handles, and the worker that calls the extension and waits while its
// request is pending.
#include "gateway/IsapiRun.h"

#include <cstdlib>
#include <new>
#include <unordered_map>

#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "engine/WebUser.h"
#include "gateway/ISAPIExtensions.h"
#include "gateway/IsapiCallbacks.h"
#include "objects/CollectionIndex.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "rynplat/files.h"
#include "server/rynWebServerCom.h"
#include "transport/rynWinSocket.h"

namespace {

// The runs whose workers have not ended, by ConnID. Never destroyed: an
// extension's thread may call back while the process exits.
struct RunTable {
  std::mutex Lock;
  std::unordered_map<uint64_t, std::shared_ptr<CIsapiRun>> Runs;
};

RunTable& Table() {
  static RunTable* table = new RunTable;
  return *table;
}

std::atomic<uint64_t> g_nextConnId{1};

void Register(const std::shared_ptr<CIsapiRun>& run) {
  RunTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Lock);
  t.Runs.emplace(run->Id, run);
}

void Unregister(uint64_t id) {
  std::shared_ptr<CIsapiRun> gone;  // let go of outside the table's lock
  RunTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Lock);
  auto it = t.Runs.find(id);
  if (it == t.Runs.end()) return;
  gone = std::move(it->second);
  t.Runs.erase(it);
}

std::string Ansi(const CBstrString& text) { return EncodeText(CP_ACP, text.Bstr, text.Length()); }

// The number at the start of a Content-Length value: blanks, an optional
// sign, digits. No digits or a negative number give 0; more than 32 bits
// gives the largest count.
DWORD TotalBytes(const char* value) {
  if (!value) return 0;
  while (*value == ' ' || *value == '\t') ++value;
  bool negative = false;
  if (*value == '+' || *value == '-') negative = *value++ == '-';
  uint64_t n = 0;
  for (; *value >= '0' && *value <= '9'; ++value) {
    n = n * 10 + static_cast<uint64_t>(*value - '0');
    if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu + uint64_t{1};
  }
  if (negative) return 0;
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(n);
}

// ALL_HTTP: every request header, empty ones too, as HTTP_NAME ": " value
// CR LF, the name upper-cased with "-" as "_".
std::string AllHttp(CWebHeaders& headers) {
  std::string all;
  for (CWebHeader* header : headers.Items) {
    CBstrString name(header->Name);
    name.ToUpper();
    std::string narrow = Ansi(name);
    for (char& c : narrow)
      if (c == '-') c = '_';
    all += "HTTP_" + narrow + ": " + Ansi(header->Value) + "\r\n";
  }
  return all;
}

// Copies what the callbacks and the control block need out of the
// connection, on its thread.
void TakeRequest(CIsapiRun& run, CWebUser& user, CWebRequest& request, CrynWebServerCom& server) {
  run.Method = Ansi(request.Method);
  const std::string target = Ansi(request.FullURI);
  const size_t question = target.find('?');
  run.QueryString = question == std::string::npos ? std::string() : target.substr(question + 1);
  CWebHeaders& headers = *request.Headers;
  run.TotalBytes = TotalBytes(headers.GetValueA("content-length"));
  if (const char* type = headers.GetValueA("content-type")) {
    run.ContentType = type;
    run.HasContentType = true;
  }
  CBstrString raw;
  headers.ToString(raw.Receive());
  run.AllRaw = Ansi(raw);
  run.AllHttp = AllHttp(headers);
  run.BodyFile = Ansi(request.Filename);
  run.HttpVersion = Ansi(request.HttpVersion);
  run.DocumentRoot = Ansi(user.DocumentRoot);
  run.Secure = server.Secure != 0;
}

void FillControlBlock(CIsapiRun& run) {
  EXTENSION_CONTROL_BLOCK& ecb = run.Ecb;
  ecb = EXTENSION_CONTROL_BLOCK{};
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = 0;
  ecb.ConnID = reinterpret_cast<HCONN>(static_cast<uintptr_t>(run.Id));
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = run.Method.data();
  ecb.lpszQueryString = run.QueryString.data();
  ecb.lpszPathInfo = run.PathInfo.data();
  ecb.lpszPathTranslated = run.PathTranslated.data();
  ecb.cbTotalBytes = run.TotalBytes;
  ecb.cbAvailable = 0;
  ecb.lpbData = run.NoData;
  ecb.lpszContentType = run.HasContentType ? run.ContentType.data() : nullptr;
  ecb.GetServerVariable = IsapiGetServerVariable;
  ecb.WriteClient = IsapiWriteClient;
  ecb.ReadClient = IsapiReadClient;
  ecb.ServerSupportFunction = IsapiServerSupportFunction;
}

// The extension the argument selects, with a reference: by identity, by its
// exact Name (an empty one matches nothing) or by position. E_INVALIDARG for
// a position that selects nothing and for any other type; 30012 for an
// object or name that matches nothing.
HRESULT FindExtension(CrynWebServerCom* server, const VARIANT& which, ryn::ComPtr<CISAPIExtension>& found) {
  auto* collection = server ? static_cast<CISAPIExtensions*>(server->ISAPI.load()) : nullptr;
  const VARIANT* v = UnwrapVariant(&which);
  const OLECHAR* name;
  size_t length;
  CISAPIExtension* entry = nullptr;
  switch (v->vt & ~VT_BYREF) {
    case VT_DISPATCH: {
      const IDispatch* object = IndexObject(*v);
      if (collection && object)
        entry = collection->AcquireFirst(
            [&](size_t, CISAPIExtension* e) { return static_cast<IISAPIExtension*>(e) == object; });
      break;
    }
    case VT_BSTR:
      IndexName(*v, &name, &length);
      if (collection && length > 0) {
        const CBstrString wanted(name, static_cast<UINT>(length));
        entry = collection->AcquireFirst([&](size_t, CISAPIExtension* e) { return e->Name == wanted; });
      }
      break;
    case VT_I2:
    case VT_I4: {
      const bool byRef = (v->vt & VT_BYREF) != 0;
      long position = -1;
      if ((v->vt & ~VT_BYREF) == VT_I2)
        position = byRef ? (v->piVal ? *v->piVal : -1) : v->iVal;
      else
        position = byRef ? (v->plVal ? *v->plVal : -1) : v->lVal;
      if (collection && position >= 0)
        entry = collection->AcquireFirst(
            [&](size_t i, CISAPIExtension*) { return static_cast<long>(i) == position; });
      if (!entry) return E_INVALIDARG;
      break;
    }
    default:
      return E_INVALIDARG;
  }
  if (!entry) return ryn::ReportError(CLSID_WebResponse, 30012);
  found = ryn::ComPtr<CISAPIExtension>::Attach(entry);
  return S_OK;
}

DWORD WINAPI IsapiThreadProc(LPVOID parameter);

// ISAPIExecute on the connection's thread; `user` is the connection when the
// response is still its current one.
HRESULT StartIsapiRun(CWebResponse& r, CWebUser* user, const VARIANT& extension, const VARIANT& scriptName,
                      const VARIANT& scriptPath) {
  if (r.CgiThread || r.CgiRun) return ryn::ReportError(CLSID_WebResponse, 30007);
  if (r.IsapiThread || r.IsapiRun) return ryn::ReportError(CLSID_WebResponse, 30013);
  r.Delivery = Manual;
  ryn::ComPtr<CISAPIExtension> found;
  const HRESULT hr = FindExtension(r.Server, extension, found);
  if (FAILED(hr)) return hr;
  CrynWebServerCom* server = user ? user->Server.load() : nullptr;
  if (!user || !server || !r.Request) return E_FAIL;

  CBstrString name, path;
  GatewayScript(*r.Request, *user, scriptName, scriptPath, &name, &path);
  // The body the extension writes must never land in a document.
  if (!r.FilenameSet) r.CreateTempBodyFile();
  CWebHeaders* env = r.BuildCGIEnvironment(name, path);
  if (!env) return E_FAIL;
  r.GatewayEnvironment = env;
  std::shared_ptr<CIsapiRun> run;
  // Undoes what the run changed on the response, down to the environment.
  auto undo = [&] {
    if (run) {
      Unregister(run->Id);
      run->Output.reset();
    }
    r.IsapiRun.reset();
    r.GatewayExtension = nullptr;
    r.GatewayKeepRunning.store(0);
    r.GatewayAlive.store(0);
    r.GatewayEnvironment->ReleaseObject();
    r.GatewayEnvironment = nullptr;
    return E_FAIL;
  };
  try {
    run = std::make_shared<CIsapiRun>();
    TakeRequest(*run, *user, *r.Request, *server);
    run->PathInfo = Ansi(name);
    run->PathTranslated = Ansi(path);
    run->Environment = env;
    run->Output = std::make_unique<CGatewayOutputSink>(r.GatewayOutput, run->OverflowFile);
    FillControlBlock(*run);
    r.GatewayScriptName = name;
    r.GatewayScriptPath = path;
    Register(run);
  } catch (...) {
    return undo();
  }

  r.GatewayExtension = found.Get();
  r.GatewayKeepRunning.store(1);
  r.GatewayAlive.store(1);
  r.AddRefObject();
  r.Request->AddRefObject();
  run->Response = &r;
  run->Request = r.Request;
  run->Extension = found.Detach();
  r.IsapiRun = run;
  auto* start = new (std::nothrow) std::shared_ptr<CIsapiRun>(run);
  DWORD threadId = 0;
  HANDLE thread = start ? CreateThread(nullptr, 0, IsapiThreadProc, start, 0, &threadId) : nullptr;
  if (!thread) {
    delete start;
    run->Extension->ReleaseObject();
    run->Request->ReleaseObject();
    r.ReleaseObject();
    run->Extension = nullptr;
    run->Request = nullptr;
    run->Response = nullptr;
    run->Environment = nullptr;
    return undo();
  }
  r.IsapiThread = thread;
  r.GatewayThreadId = threadId;
  return S_OK;
}

// The worker's end: no callback gets through from here on, then the
// completion for the connection, then the references go.
void EndRun(std::shared_ptr<CIsapiRun> run) {
  Unregister(run->Id);
  {
    std::lock_guard<std::mutex> lock(run->Lock);
    run->Closed = true;
    run->Pending = false;
  }
  run->Output.reset();  // the overflow file is complete
  CWebResponse* response = run->Response;
  CWebRequest* request = run->Request;
  CISAPIExtension* extension = run->Extension;
  run->Response = nullptr;
  run->Request = nullptr;
  run->Extension = nullptr;
  run->Environment = nullptr;
  // A library that was removed during the run goes now, before the answer.
  extension->ReleaseObject();
  response->IsapiPending.store(0);
  const uint64_t id = run->Id;
  run->Finished.store(true, std::memory_order_release);
  response->GatewayAlive.store(0);
  // Only a response that still belongs to its connection is completed.
  if (ryn::ComPtr<CWebUser> user = response->AcquireUser()) {
    if (HWND window = user->ConnectionWindow.load())
      PostMessageA(window, WM_SOCKET_COMPLETION, 0, static_cast<LPARAM>(id));
  }
  run.reset();
  request->ReleaseObject();
  response->ReleaseObject();
}

DWORD WINAPI IsapiThreadProc(LPVOID parameter) {
  // The component's code runs here until the very end of the thread.
  ryn::GetModule().Lock();
  std::shared_ptr<CIsapiRun> run;
  {
    std::unique_ptr<std::shared_ptr<CIsapiRun>> start(static_cast<std::shared_ptr<CIsapiRun>*>(parameter));
    run = std::move(*start);
  }
  CISAPIExtension& extension = *run->Extension;
  if (extension.IsExtension) {
    {
      std::lock_guard<std::mutex> lock(run->Lock);
      run->Pending = true;
    }
    run->Response->IsapiPending.store(1);
    // Its result, and the status and log data it leaves in the block, are
    // not used: the answer is what it wrote and sent.
    if (extension.HttpExtensionProc(&run->Ecb) == HSE_STATUS_PENDING) {
      std::unique_lock<std::mutex> lock(run->Lock);
      run->Wake.wait(lock, [&] { return !run->Pending || run->Stopped; });
    }
  } else if (extension.IsFilter) {
    HTTP_FILTER_CONTEXT context{};
    FillFilterContext(&context, run->Secure, run->Ecb.ConnID);
    extension.HttpFilterProc(&context, SF_NOTIFY_SEND_RAW_DATA, nullptr);
  }
  EndRun(std::move(run));
  ryn::GetModule().Unlock();
  return 0;
}

}  // namespace

CIsapiRun::CIsapiRun() : Id(g_nextConnId.fetch_add(1)) {}

CIsapiRun::~CIsapiRun() {
  Output.reset();
  if (!OverflowFile.empty()) DeleteFileA(OverflowFile.c_str());
}

void CIsapiRun::Stop() {
  std::lock_guard<std::mutex> lock(Lock);
  Stopped = true;
  Wake.notify_all();
}

void CIsapiRun::ApplyTo(CWebResponse& response, bool (*dropLine)(const char* line)) const {
  for (const Edit& edit : Edits) {
    switch (edit.kind) {
      case Edit::StatusLine: {
        CBstrString line;
        line.SetMultiByte(0, edit.text.data(), edit.text.size());
        response.put_StatusLine(line);
        break;
      }
      case Edit::Redirect: {
        VARIANT permanent;
        VariantInit(&permanent);
        response.Redirect(CBstrString(edit.text.c_str()), permanent);
        break;
      }
      case Edit::HeaderLine:
        if (!dropLine || !dropLine(edit.text.c_str())) response.Headers->ParseLineA(edit.text.c_str());
        break;
    }
  }
}

std::shared_ptr<CIsapiRun> FindIsapiRun(HCONN connection) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(connection));
  RunTable& t = Table();
  std::lock_guard<std::mutex> lock(t.Lock);
  auto it = t.Runs.find(id);
  return it == t.Runs.end() ? nullptr : it->second;
}

HRESULT CWebResponse::ISAPIExecute(VARIANT Extension, VARIANT ScriptName, VARIANT ScriptPath) {
  return StartGatewayRun(
      *this, [&](CWebUser* user) { return StartIsapiRun(*this, user, Extension, ScriptName, ScriptPath); });
}
