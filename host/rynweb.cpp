// rynweb: serves a folder with the web server component until SIGINT or
// SIGTERM. The program links the component and the certificate component and
// takes their class factories straight from each library's DllGetClassObject,
// so nothing has to be registered first.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/CgiBin.h"
#include "host/IsapiRoutes.h"
#include "host/Options.h"
#include "rynplat/comobj.h"
#include "rynplat/dispatch.h"
#include "rynplat/oleauto.h"
#include "rynplat/win.h"
#include "rynwebcert_i.h"
#include "rynwebserver_i.h"

namespace {

constexpr int kExitFailure = 2;
constexpr HRESULT kAddressInUse = static_cast<HRESULT>(0x800A0000u | 10048u);
constexpr UINT kStopMessage = WM_APP + 1;

// Start-up failure: one line on stderr, then exit status 2.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "rynweb: %s\n", message.c_str());
  std::exit(kExitFailure);
}

// A BSTR made from bytes (file names stay byte-exact through the ANSI code
// page), freed at the end of its scope.
class Bstr {
 public:
  explicit Bstr(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int wide = length ? MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0) : 0;
    text_ = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
    if (wide) MultiByteToWideChar(CP_ACP, 0, text.data(), length, text_, wide);
  }
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_ = nullptr;
};

// The description of the failure the last call reported, or its number.
std::string Describe(HRESULT hr) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
  std::string text;
  ryn::ComPtr<IErrorInfo> info;
  BSTR description = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info && SUCCEEDED(info->GetDescription(&description)) && description) {
    const int length = static_cast<int>(SysStringLen(description));
    const int bytes = WideCharToMultiByte(CP_ACP, 0, description, length, nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_ACP, 0, description, length, text.data(), bytes, nullptr, nullptr);
    SysFreeString(description);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  return text.empty() ? std::string(number) : text + " (" + number + ")";
}

// The class factory entry of one of the linked component libraries. Both
// export DllGetClassObject, so each is looked up in its own library rather
// than by name in the program. (Linked rather than opened here: the
// libraries then load, and unload at exit, in the order the crypto library
// expects.)
LPFNGETCLASSOBJECT ComponentEntry(const char* file) {
  void* library = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (!library) Fail(std::string("the component ") + file + " is not loaded: " + ::dlerror());
  auto entry = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(library, "DllGetClassObject"));
  ::dlclose(library);  // drops only the reference RTLD_NOLOAD took
  if (!entry) Fail(std::string(file) + " has no DllGetClassObject");
  return entry;
}

template <class I>
ryn::ComPtr<I> Create(LPFNGETCLASSOBJECT entry, REFCLSID clsid, REFIID iid, const char* what) {
  ryn::ComPtr<IClassFactory> factory;
  HRESULT hr = entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  ryn::ComPtr<I> object;
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
  if (FAILED(hr) || !object) Fail(std::string("cannot create the ") + what + ": " + Describe(hr));
  return object;
}

bool IsIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// A port that is free on `address` now. The server binds it a moment later;
// should another program take it in between, Start fails and another is
// picked.
long FreePort(const std::string& address) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found)
    Fail("--bind " + address + " is not a numeric address");
  long port = -1;
  const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (s >= 0 && ::bind(s, found->ai_addr, found->ai_addrlen) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  const int error = errno;
  if (s >= 0) ::close(s);
  ::freeaddrinfo(found);
  if (port <= 0) Fail("cannot listen on " + address + ": " + std::strerror(error));
  return port;
}

std::string Url(const rynweb::Options& o, long port) {
  std::string host = o.Bind;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (IsIPv6(host)) host = "[" + host + "]";
  return std::string(o.CertFile.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port) + "/";
}

std::string AbsoluteFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) Fail("--root " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) Fail("--root " + path + ": not a folder");
  if (::access(resolved, R_OK | X_OK) != 0) Fail("--root " + path + ": " + std::strerror(errno));
  return resolved;
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) Fail(std::string("cannot set ") + what + ": " + Describe(hr));
}

ryn::ComPtr<ICertificate> LoadCertificate(const rynweb::Options& o) {
  auto cert = Create<ICertificate>(ComponentEntry(RYNWEB_CERT_COMPONENT), CLSID_Certificate, IID_ICertificate,
                                   "certificate object");
  HRESULT hr = cert->LoadCertificateFile(Bstr(o.CertFile));
  if (FAILED(hr)) Fail("cannot read the certificate " + o.CertFile + ": " + Describe(hr));
  hr = cert->LoadPrivateKeyFile(Bstr(o.KeyFile), nullptr, VARIANT_FALSE);
  if (FAILED(hr)) Fail("cannot read the key " + o.KeyFile + ": " + Describe(hr));
  return cert;
}

// Descriptors are what a server with many idle connections runs out of first.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The host's side of the server's events, as a callback object. In
// UserAuthenticate it allows every login and client certificate, and for
// logins turns the account check on, so the system's accounts decide (PAM
// for Basic, the RYN_SMBPASSWD_FILE accounts for NTLM); TLS has already
// checked a client certificate against the trusted ones.
class HostEvents : public ryn::DispatchImpl<HostEvents, IrynWebNotifyNotImpl> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IrynWebNotify) {
      *ppv = static_cast<IrynWebNotify*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as main.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE UserAuthenticate(IrynWebServerCom*, IWebUser* user, WebAuthenticationTypes type,
                                             WebActions* action) override {
    if (type != AuthCertificate && user) user->put_UseNTAuthentication(VARIANT_TRUE);
    if (action) *action = Allow;
    return S_OK;
  }
  // With --isapi, a request under a prefix is answered by its extension;
  // with --cgi-bin, a request for /cgi-bin/NAME by its program.
  HRESULT STDMETHODCALLTYPE RequestDone(IrynWebServerCom*, IWebUser* user) override {
    if (user && rynweb::RunIsapiRoute(Isapi, user)) return S_OK;
    if (!CgiBin.empty() && user) rynweb::RunCgiProgram(CgiBin, user);
    return S_OK;
  }
  std::string CgiBin;  // absolute; empty without --cgi-bin
  std::vector<rynweb::IsapiRoute> Isapi;
};

LRESULT WINAPI StopWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kStopMessage) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one thread with sigwait; blocked here,
  // before any thread exists, so that every thread the server starts
  // inherits the mask and none of them is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  rynweb::Options o;
  std::string error;
  if (!rynweb::ParseOptions(argc, argv, &o, &error)) Fail(error);
  if (o.Help) {
    std::fputs(rynweb::Usage().c_str(), stdout);
    return 0;
  }
  const std::string root = AbsoluteFolder(o.Root);
  RaiseDescriptorLimit();

  CoInitialize(nullptr);
  auto server = Create<IrynWebServerCom>(ComponentEntry(RYNWEB_SERVER_COMPONENT), CLSID_rynWebServerCom,
                                         IID_IrynWebServerCom, "web server");
  ryn::ComPtr<ICertificate> cert;
  if (!o.CertFile.empty()) {
    cert = LoadCertificate(o);
    Check(server->putref_Certificate(cert), "the certificate");
    // Secure first: it resets Port to its protocol's default.
    Check(server->put_Secure(ProtAll), "TLS");
    // Certificates after the first one in the file go out as its chain.
    Check(server->put_LocalCertBag(Bstr(o.CertFile)), "the certificate chain");
  }
  Check(server->put_DocumentRoot(Bstr(root)), "the document root");
  Check(server->put_BindIP(Bstr(o.Bind)), "the address");
  Check(server->put_UseIPv6(IsIPv6(o.Bind) ? VARIANT_TRUE : VARIANT_FALSE), "IPv6");
  Check(server->put_AllowBrowsing(o.Listing ? VARIANT_TRUE : VARIANT_FALSE), "listing");
  Check(server->put_Compression(o.Compression ? VARIANT_TRUE : VARIANT_FALSE), "compression");
  const ThreadTypes threads = o.Threads == rynweb::ThreadMode::Full   ? FullThreads
                              : o.Threads == rynweb::ThreadMode::Safe ? SafeThreads
                                                                      : NoThreads;
  Check(server->put_Threads(threads), "the threading model");
  if (o.Timeout >= 0) Check(server->put_Timeout(static_cast<SHORT>(o.Timeout)), "the time-out");
  if (!o.DebugFile.empty()) Check(server->put_DebugFile(Bstr(o.DebugFile)), "the debug file");
  HostEvents events;
  const LONG authTypes = (o.AuthBasic ? AuthBasic : 0) | (o.AuthNtlm ? AuthNTLM : 0) |
                         (o.ClientCert != rynweb::ClientCertMode::Off ? AuthCertificate : 0);
  if (authTypes) {
    const bool required = o.AuthBasic || o.AuthNtlm || o.ClientCert == rynweb::ClientCertMode::Required;
    Check(server->put_AuthenticationType(static_cast<WebAuthenticationTypes>(authTypes)), "the authentication types");
    Check(server->put_Authentication(required ? AuthRequired : AuthOptional), "the authentication");
  }
  if (!o.CgiBin.empty() && (events.CgiBin = rynweb::CgiFolder(o.CgiBin, &error)).empty()) Fail(error);
  for (const auto& [prefix, library] : o.Isapi) {
    char resolved[PATH_MAX];
    if (!::realpath(library.c_str(), resolved)) Fail("--isapi " + library + ": " + std::strerror(errno));
    ryn::ComPtr<IISAPIExtensions> extensions;
    Check(server->get_ISAPI(&extensions), "the ISAPI extensions");
    VARIANT noName;
    VariantInit(&noName);
    ryn::ComPtr<IISAPIExtension> extension;
    const HRESULT hr = extensions->Add(Bstr(resolved), noName, &extension);
    if (FAILED(hr)) Fail("cannot load the ISAPI extension " + library + ": " + Describe(hr));
    events.Isapi.push_back({prefix, extension});
  }
  if (authTypes || !events.CgiBin.empty() || !events.Isapi.empty())
    Check(server->putref_Notification(&events), "the event host");

  // Start on this thread: it owns the listening socket and must pump.
  long port = o.Port;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (o.Port == 0) port = FreePort(o.Bind);
    Check(server->put_Port(port), "the port");
    hr = server->Start();
    if (hr != kAddressInUse || o.Port != 0) break;
  }
  if (FAILED(hr)) Fail("cannot listen on " + o.Bind + " port " + std::to_string(port) + ": " + Describe(hr));

  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = StopWindowProc;
  windowClass.lpszClassName = "rynwebStop";
  RegisterClassA(&windowClass);
  HWND stopWindow = CreateWindowExA(0, "rynwebStop", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!stopWindow) Fail("cannot create the message window");
  std::thread signalWaiter([stopSignals, stopWindow] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    PostMessageA(stopWindow, kStopMessage, 0, 0);
  });

  std::printf("rynweb: serving %s at %s\n", root.c_str(), Url(o, port).c_str());
  std::fflush(stdout);

  ryn::PumpMessages();

  server->Stop();
  server->putref_Notification(nullptr);
  events.Isapi.clear();
  server = nullptr;
  cert = nullptr;
  DestroyWindow(stopWindow);
  signalWaiter.join();
  CoUninitialize();
  return 0;
}
