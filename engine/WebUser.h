// CWebUser: one client connection. The accept path of the server makes one
// for every accepted TCP connection; it lives until the connection is closed
// and the last reference is released.
//
// The class is spread over one file per concern:
//   WebUser.cpp         fields, properties, start on its socket and thread,
//                       the tick, Disconnect, Close, calls from other threads
//   Reception.cpp       reading and parsing requests (the request machine)
//   StaticContent.cpp   the default responder, ResolveURI, ranges, dates
//   Pages.cpp           folder listings and error pages
//   ResponseHeaders.cpp the status line and header block, deflate
//   BodyPump.cpp        the body pump, chunks, the script filter, Send
//   KeepAlive.cpp       the end of a response, keep-alive, session binding
//   Authentication.cpp  checking credentials
//   MultipartStream.cpp multipart bodies streamed into the parts' files
//
// Threads and references. Everything but the members marked otherwise runs
// on the thread that serves the connection (the server's thread with
// NoThreads, the connection's own thread otherwise); the fields belong to
// it. Host calls that act on the connection from another thread (Send,
// SendChunk, SendHeaders, PauseReceive, MaxTransferRate, SessionVars) go
// through CallOnServingThread, which runs them there. With a connection
// thread, the thread holds a reference of its own from its creation to its
// very end, so the object outlives every use by its thread; the thread
// deletes the socket object, whose window belongs to it. The connection's
// own reference (taken by the accept path, held by the users list) is
// released exactly once: by Close, by the ending thread when Close left it to
// the thread, or by the server's Stop.
//
// Re-entry. Host events run inside the request machine and the pump; a host
// may call Send, Disconnect and the like from inside them. The machine never
// nests a call per request: ProcessInput loops over phases and requests, and
// a ResponseComplete that runs inside it only marks that input is waiting
// (InputPending). Every step that ran a host event re-reads where it stands
// (Closed, Phase, RequestGeneration) before it goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <shared_mutex>
#include <vector>

#include "common/BstrString.h"
#include "common/ByteBuffer.h"
#include "rynplat/comobj.h"
#include "rynplat/winsock.h"
#include "rynwebserver_i.h"
#include "server/DebugTrace.h"
#include "transport/SSLSocket.h"

class CrynWebServerCom;
class CWebRequest;
class CWebResponse;
class CWebSessions;
class CWebHeaders;
struct CServerGate;

// The internal phase of the current request and response.
enum RequestPhase : LONG {
  ReadRequestLine = 2,
  ReadHeaders = 3,
  ReadBody = 4,
  RequestComplete = 5,
  HeadersQueued = 8,
  ResponseFinished = 9,
  ResponseQueued = 10,
};

// Posted to a connection's socket window to run the calls that other threads
// queued with CallOnServingThread (reaches CWebUser::OnUserMessage).
constexpr UINT WM_USER_CALL = WM_USER + 10;

// Limits of what a client may send before it gets an error answer.
inline constexpr uint32_t kMaxRequestLine = 8192;    // longer: 414
inline constexpr uint32_t kMaxHeaderLine = 8192;     // longer: 400
inline constexpr uint32_t kMaxHeaderBlock = 65536;   // more bytes of header lines: 400
inline constexpr uint32_t kMaxHeaderLines = 100;     // more header lines: 400
inline constexpr int kReceivePiece = 32768;          // one read of the socket
inline constexpr uint32_t kMaxSendOffer = 5242880;   // largest piece offered to the socket
inline constexpr uint32_t kReadAheadLimit = 262144;  // body file read only while SendBuffer holds less
inline constexpr uint32_t kBodyReadPiece = 65536;    // one read of the body file
inline constexpr uint32_t kChunkData = 255;          // data bytes in one chunk

// The file a request path names under a document root, as the default
// responder finds it: segments split at "/" and "\", dot segments removed so
// the path never leaves the root. Also used by threads that outlive the user.
// `root` and `uri` are UTF-8; the result uses "\" as separator as the rest
// of the engine does, and is empty when root is empty.
std::string ResolveDocumentPath(const std::string& root, const std::string& uri);

// Waits (at most `milliseconds`) until every connection thread of the
// process but the calling one has ended, so a process that ends right after
// its last server finds no thread still in the middle of its end. Any thread.
void WaitForConnectionThreads(DWORD milliseconds);

// Adds n to a byte counter that wraps around at 32 bits, as the COM
// properties show it.
inline void AddWrapping(LONG& counter, uint32_t n) {
  counter = static_cast<LONG>(static_cast<uint32_t>(counter) + n);
}

// Appends the RFC 1123 date of `time` (seconds since 1970 UTC, 0 = now).
void HttpDate(int64_t time, CByteBuffer* out);
// Appends text with & < > " ' written as character references.
void HtmlEscape(const char* text, size_t length, CByteBuffer* out);

class CWebUser : public ryn::ObjectRoot<ryn::AtomicCount>,
                 public ryn::DispatchImpl<CWebUser, IWebUser>,
                 public ryn::SupportErrorInfoImpl<&IID_IWebUser> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebUser, &IID_IWebUser>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
  // The connection's socket, for plain and TLS connections alike. Its
  // handlers reach us with the send-queue part of it.
  using SocketType = CSSLSocket<CWebUser>;
  using BaseSocket = CSimpleSSLSocket<CWebUser>;

  CWebUser();
  HRESULT FinalConstruct();
  ~CWebUser();

  // ---- IWebUser (WebUser.cpp unless noted) ----
  HRESULT STDMETHODCALLTYPE get_RemoteIP(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RemoteIP(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_RemotePort(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RemotePort(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_BytesUpload(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BytesUpload(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_BytesDownload(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BytesDownload(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Tag(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE get_TimeConnected(DATE* pVal) override;
  HRESULT STDMETHODCALLTYPE put_TimeConnected(DATE newVal) override;
  HRESULT STDMETHODCALLTYPE get_State(StatesEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE get_StateText(VARIANT StateNum, BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Request(IWebRequest** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Response(IWebResponse** pVal) override;
  HRESULT STDMETHODCALLTYPE get_SessionVars(IWebSessions** pVal) override;  // KeepAlive.cpp
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE get_MaxTransferRate(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MaxTransferRate(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_DocumentRoot(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DocumentRoot(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE ResolveURI(BSTR URI, BSTR* pVal) override;  // StaticContent.cpp
  HRESULT STDMETHODCALLTYPE get_Login(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Login(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Password(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Password(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Domain(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Domain(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Certificate(IDispatch** pVal) override;
  HRESULT STDMETHODCALLTYPE TestNTLMResponse(BSTR Password, VARIANT_BOOL* pVal) override;  // Authentication.cpp
  HRESULT STDMETHODCALLTYPE get_UseNTAuthentication(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_UseNTAuthentication(VARIANT_BOOL newVal) override;
  HRESULT STDMETHODCALLTYPE get_PauseReceive(VARIANT_BOOL* pVal) override;
  HRESULT STDMETHODCALLTYPE put_PauseReceive(VARIANT_BOOL newVal) override;

  // Ends the connection: leaves the users list, fires UserDisconnected, ends
  // the connection thread (waiting for it when `wait` and the caller is
  // another thread), closes the socket and releases the connection's
  // reference. E_FAIL without a server or when the user is no longer listed.
  virtual HRESULT Close(BOOL wait);

  // ---- lifecycle (WebUser.cpp) ----

  // Sets State and announces a change; false when the announcement found the
  // server gone (Server is then cleared).
  bool SetState(StatesEnum state);
  // Starts serving the connection on the calling thread: the socket object
  // (and so its window) is made here; with a secure server the socket gets
  // the server's certificate and key and starts its TLS handshake.
  void OnAccept(int error, BaseSocket* socket);
  // Entry of a connection thread; the argument carries the thread's own
  // reference to the user.
  static DWORD WINAPI ConnectionThreadProc(LPVOID user);
  // Called by the server's Stop on its thread: closes the connection's socket
  // handle and asks the connection thread to end. No events, no list change.
  void DropConnection();
  // A reference for a caller on another thread, unless the count already
  // reached zero and the object is being destroyed.
  bool AddRefUnlessDying();

  // Runs `call` on the thread that serves the connection and gives its
  // result: inline when called there, or when that thread waits for the host
  // event the caller runs in (SafeThreads); otherwise queued, posted to the
  // socket's window and waited for. E_FAIL when the connection ends first.
  // Any thread.
  HRESULT CallOnServingThread(const std::function<HRESULT()>& call);
  // Posts WM_SOCKET_NOTIFY with `event` (FD_READ, FD_WRITE, FD_CLOSE) and
  // error 0 to the socket's window; false without a window.
  bool PostSocketEvent(long event);
  // Replays a read held back (ReadDeferred) unless reading is paused: posts
  // a read notification to the socket's window.
  void ReplayDeferredRead();
  // True on the thread that serves the connection.
  bool OnServingThread() const;

  // Fires a host event through one of the server's Notify operations, e.g.
  // NotifyHost(&CrynWebServerCom::NotifyRequestDone). 0 when there is no
  // server, the connection is closed, or the delivery failed: the caller
  // then stops its step at once. The user holds a reference of its own
  // during the event; when 0 comes back because that reference was the last
  // one, the caller must not touch the user (callers that run on the
  // serving thread hold a reference of their own, so this cannot happen to
  // them).
  template <class... P, class... A>
  int NotifyHost(int (CrynWebServerCom::*notify)(CWebUser*, P...), A&&... args) {
    CrynWebServerCom* server = Server.load();
    if (!server || Closed) return 0;
    AddRefObject();
    EventDepth.fetch_add(1);
    int result = (server->*notify)(this, std::forward<A>(args)...);
    EventDepth.fetch_sub(1);
    if (CompletionHeld) ReplayHeldCompletion();
    if (ReleaseObject() == 0) return 0;
    return result;
  }

  // Socket callbacks.
  void OnReceive(int error, BaseSocket* socket);  // Reception.cpp
  // Write notification, and the pump's own restart: IdleSeconds 0, then the
  // pump unless Delivery is Manual; false when the connection went away.
  bool ResumeSend(int error, BaseSocket* socket);
  void OnConnect(int error, BaseSocket* socket) {}
  void OnClose(int error, BaseSocket* socket);
  void OnTimer(UINT_PTR id, BaseSocket* socket);
  void OnCGIDone(WPARAM wParam, BaseSocket* socket);  // Gateway.cpp
  void OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // ---- gateway runs (Gateway.cpp) ----

  // Ends the run of the current response (its program is killed): called
  // wherever the connection lets go of its response. On the serving thread,
  // or where nothing else serves the connection any more.
  void StopGatewayRun();
  // Posts the completion that OnCGIDone held back during a host event, once
  // no event runs.
  void ReplayHeldCompletion();
  bool CompletionHeld = false;
  WPARAM HeldCompletion = 0;

  // ---- reception (Reception.cpp) ----

  // Runs the request machine over ReceiveBuffer as far as the bytes allow.
  // Inside a running pass it only sets InputPending; the running pass then
  // goes on with the next request.
  void ProcessInput(BaseSocket* socket);
  // Splits a request line into the current request; false for an empty line
  // or one that is not "METHOD SP target SP HTTP/1.x".
  bool ParseRequestLine(char* line);
  // Whether a body follows the headers; *length gets the Content-Length.
  // On a malformed or conflicting length *status gets 400, 411 or 413.
  bool RequestHasBody(CWebHeaders* headers, LONG* length, LONG* status);
  // Replaces the request and response by new ones, linked to the user and
  // the server; a new RequestGeneration.
  bool StartNewRequest();
  // Answers a request the machine refuses (400, 411, 413, 414, 501): version
  // HTTP/1.0, the error page, FinishResponse, and the connection closes after
  // the answer (CloseAfterResponse).
  void RefuseRequest(LONG status, const char* title);

  // ---- authentication (Authentication.cpp) ----

  // Whether the complete request may be answered; false when a 401 or 400
  // answer was queued or the request was dropped.
  bool Authenticate();
  // Empties Login, Password (wiped first) and Domain.
  void ForgetCredentials();

  // ---- multipart streaming (MultipartStream.cpp) ----

  // One pass over ReceiveBuffer for a multipart/form-data body, in place of
  // the plain append while the request's uploads have AutoParse and a
  // Boundary: part headers to the parts (and the body file), each part's
  // content to a file of its own. Takes no more than `limit` bytes (what the
  // body still owes; 0: no bound) and returns how many it took out of
  // ReceiveBuffer. When the limit is reached every byte of the body is in
  // and nothing is held back. *stopped is set when UploadFilename answered
  // 0: the caller ends its step at once. Otherwise the caller re-reads where
  // it stands: the host may have answered or moved on in UploadFilename, and
  // a body over the limits below is refused by the pass itself (400 or 413,
  // Phase RequestComplete, the connection closes after the answer).
  uint32_t StreamMultipart(uint32_t limit, bool* stopped);
  // The first place in the length bytes at data where text begins, or null.
  static const char* FindBoundary(const char* data, const std::string& text, size_t length);
  // Limits of a streamed body: more parts get 413; a longer preamble or
  // part header line gets 400, and so do more header lines or bytes in a
  // part than a part keeps (CWebRequestUploadPart::kMaxHeaderLines and
  // kMaxHeaderBytes).
  static constexpr uint32_t kMaxUploadParts = 1000;
  static constexpr uint32_t kMaxPartLine = 8192;
  // Header lines and bytes of the part whose headers are being read.
  uint32_t PartHeaderLines = 0;
  uint32_t PartHeaderBytes = 0;

  // ---- default response (StaticContent.cpp, Pages.cpp) ----

  void ServeStaticFile();
  void SetDateAndContentType();
  // Sets RangeStart/RangeEnd (and the 64-bit Range64 pair) from the
  // request's Range header for the body file open at `file` (measured only
  // when there is a Range header); 416 page when it cannot be met.
  void ApplyRange(int file);
  void DirectoryListing(const char* address, const char* folder);
  void SendErrorPage(LONG status, const char* title, const char* detail);
  static HRESULT BuildErrorHtml(LONG status, const char* title, const char* detail, BSTR* page);
  static void SizeText(int64_t size, char* text, size_t room);
  static void URLEncode(const OLECHAR* name, CByteBuffer* out);
  static char* SlashesToBackslashes(char* text);
  static char* BackslashesToSlashes(char* text);

  // ---- delivery (ResponseHeaders.cpp, BodyPump.cpp) ----

  // Queues the status line and header block; 30009 unless Phase is
  // RequestComplete.
  HRESULT SendResponseHeaders();
  // Moves SendBuffer and the body to the socket; false when the connection
  // went away during it (the caller touches the user no more).
  bool SendPump(BaseSocket* socket);
  void ScriptFilter(const char* data, uint32_t length, CByteBuffer* out);
  HRESULT SendChunk(BSTR data);
  HRESULT SendResponse();
  HRESULT FinishResponse();

  // ---- keep-alive and sessions (KeepAlive.cpp) ----

  // After the last byte of a response: Done, ResponseDone, then keep-alive
  // or Close. True when the connection stays open.
  bool ResponseComplete();
  // Whether the current request lets the connection stay open after its
  // response (its version and "connection" tokens, CloseAfterResponse).
  bool KeepsConnection();
  void NewSessionID();
  void AttachSessionFromCookie();

  // ---- fields ----
  LONG BytesDownload = 0;
  LONG BytesUpload = 0;
  LONG RemotePort = 0;
  CBstrString RemoteIP;
  CBstrString DocumentRoot;
  CBstrString Login;
  CBstrString Password;
  CBstrString Domain;
  DATE TimeConnected = 0;
  LONG IdleSeconds = 0;
  LONG State = Disconnected;
  LONG UseNTAuthentication = 0;
  std::atomic<LONG> PauseReceive{0};
  LONG ReadDeferred = 0;
  std::atomic<LONG> MaxTransferRate{0};
  LONG SendAllowance = 0;
  LONG ReceiveAllowance = 0;
  LONG ReadThrottled = 0;
  LONG WriteThrottled = 0;
  LONG Threads = NoThreads;
  uint8_t NtlmChallenge[8] = {};
  bool NtlmChallengeSent = false;  // a challenge went out in a 401 on this connection
  bool InUserAuthenticate = false;
  uint8_t LmResponse[24] = {};
  uint8_t NtResponse[24] = {};
  IDispatch* ClientCertificate = nullptr;  // one reference owned
  // Back pointer, no reference; cleared when the server lets the user go.
  std::atomic<CrynWebServerCom*> Server{nullptr};
  CByteBuffer ReceiveBuffer;
  CByteBuffer SendBuffer;
  VARIANT Tag;
  // The server's ConnectionGate: a connection thread handles each message
  // under a shared hold of it, so the server is not destroyed meanwhile.
  std::shared_ptr<CServerGate> ServerGate;
  // The connection thread's hold of ServerGate, used only by that thread:
  // event delivery lets go of it while it waits for the server's thread.
  std::shared_lock<std::shared_mutex>* GateHold = nullptr;
  // The accepted connection. Whoever closes it swaps in INVALID_SOCKET, so
  // the handle is closed once (a stale handle only answers 10038).
  std::atomic<SOCKET> AcceptedSocket{INVALID_SOCKET};
  HANDLE ConnectionThread = nullptr;  // closed by the destructor
  std::atomic<DWORD> ConnectionThreadId{0};
  // The thread that runs OnAccept and so serves the connection (also with
  // NoThreads, where ConnectionThreadId stays 0).
  std::atomic<DWORD> ServingThreadId{0};
  std::atomic<bool> ThreadReleasesUser{false};
  std::atomic<bool> ThreadRunning{false};
  std::atomic<bool> QuitRequested{false};
  // Arguments of the event being delivered, set by the server's Notify
  // operations; borrowed values, valid only during that event.
  LONG EventOldState = 0;
  BSTR EventText = nullptr;
  BSTR* EventResponseData = nullptr;
  IWebHeaders* EventEnvironment = nullptr;
  LONG EventAuthType = 0;
  WebActions* EventAction = nullptr;
  SHORT EventSuccess = 0;
  // Outcome of the last delivery: 1 to go on, 0 when the server went away.
  LONG EventResult = 1;
  // Host events of this connection running now (the serving thread waits
  // for them while they run on the server's thread with SafeThreads).
  std::atomic<int> EventDepth{0};

  LONG Phase = ReadRequestLine;
  CWebRequest* Request = nullptr;    // one reference owned
  CWebResponse* Response = nullptr;  // one reference owned
  CWebSessions* Sessions = nullptr;  // one reference owned, or none
  // Owned by the thread that serves the connection.
  SocketType* ConnectionSocket = nullptr;
  // The socket's window, for posts from other threads.
  std::atomic<HWND> ConnectionWindow{nullptr};
  // Credential masking of the debug trace, per direction.
  CDebugTraceMask DebugReceived;
  CDebugTraceMask DebugSent;

  // ---- engine state beyond the fields above ----

  // Set once Close ran (or the connection was dropped): no entry point does
  // work after it.
  std::atomic<bool> Closed{false};
  // Counts the requests of the connection; a step that ran a host event
  // compares it to learn whether the host moved on to another response.
  uint32_t RequestGeneration = 0;
  // ProcessInput is running on this connection; ResponseComplete inside it
  // only sets InputPending.
  bool InProcessInput = false;
  bool InputPending = false;
  // The pump is running (an event inside it may call Send or SendChunk,
  // which then only queue and leave the sending to the running pump).
  bool InSendPump = false;
  // The connection closes after the current response (refused requests, a
  // response finished before its body was read, HTTP/1.0 chunked bodies,
  // Connection: close).
  bool CloseAfterResponse = false;
  // Header lines and bytes of the current request's head, for the limits.
  uint32_t HeaderLineCount = 0;
  uint32_t HeaderBytes = 0;
  // An interim "100 Continue" is owed / was sent for the current request.
  bool ContinueSent = false;
  // The current request went through its RequestComplete step (or was
  // answered before it): the machine does not run that step again.
  bool RequestAnswered = false;
  // A pump call arrived while the pump was running; the running pump makes
  // another pass.
  bool PumpAgain = false;
  // The answer is out and the connection closes once the client has seen
  // it: the sending side is shut, and what still arrives is read and
  // dropped (up to a bound) until the client closes.
  bool Lingering = false;
  uint32_t LingerBytes = 0;
  // Set by SendResponseHeaders for the pump:
  //   ChunkFraming   the body goes out as chunks (chunked and HTTP/1.1)
  //   LastChunkSent  the terminating chunk was queued (exactly once)
  //   BodyCounted    the body has an announced length: BodyBytesLeft is what
  //                  is still owed; the pump stops there, and closes the
  //                  connection when the file yields fewer
  //   OmitBody       HEAD: headers only
  //   SendOffset     64-bit position of the next body byte in the file sent
  bool ChunkFraming = false;
  bool LastChunkSent = false;
  bool BodyCounted = false;
  bool OmitBody = false;
  uint64_t BodyBytesLeft = 0;
  int64_t SendOffset = 0;
  // The range that ApplyRange set, in 64 bits; used while the response's
  // 32-bit RangeStart/RangeEnd still hold the values it stored there (a host
  // that changes them gets its own values).
  int64_t Range64Start = 0;
  int64_t Range64End = -1;
  LONG RangeStartStored = 0;
  LONG RangeEndStored = -1;

 private:
  // Steps of the request machine (Reception.cpp); each answers whether the
  // machine goes on.
  bool ReadRequestLineStep();
  bool ClientCertificateStep();
  bool ReadHeadersStep();
  bool EndOfHeaders();
  bool ReadBodyStep();
  bool CompleteRequestStep();
  // Parts of the pump (BodyPump.cpp).
  enum class DrainResult { Empty, Blocked, Throttled, Gone };
  DrainResult DrainSendBuffer(BaseSocket* socket);
  bool PumpPass(BaseSocket* socket);
  bool PumpBody(BaseSocket* socket, bool blocked);
  void EndBody(bool shortBody);
  bool QueueBody(const char* data, uint32_t length);
  bool FilterScript(const char* data, uint32_t length, CByteBuffer* out);
  void FlushHeldScript(CByteBuffer* out);

  struct CrossCall;
  void RequestThreadEnd();
  void EndConnectionThread();
  void DeleteConnectionSocket();
  void RunQueuedCalls();
  void FailQueuedCalls();
  std::mutex CallLock;
  std::vector<std::shared_ptr<CrossCall>> QueuedCalls;
};
