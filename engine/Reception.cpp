// Reading and parsing requests: the request machine of a connection.
//
// ProcessInput is one loop over the phases of the current request and over
// the requests that follow it in ReceiveBuffer: a response that completes
// while the loop runs only marks InputPending, and the loop goes on with the
// next request, so pipelined requests never nest calls. Each step that ran a
// host event re-reads where the connection stands (Closed, Phase,
// RequestGeneration) before it goes on: the host may have answered, paused,
// disconnected or moved on to the next request meanwhile.
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "engine/HeaderText.h"
#include "engine/WebUser.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "objects/WebResponse.h"
#include "rynplat/com.h"
#include "rynplat/crt.h"
#include "rynplat/security.h"
#include "server/rynWebServerCom.h"

namespace {

constexpr uint64_t kMaxContentLength = 2147483647;
// What a closing connection reads and drops at most before it closes anyway.
constexpr uint32_t kLingerLimit = 262144;

enum class LineStatus { Line, Incomplete, TooLong, BadByte };

// Takes the next line out of the buffer: its bytes without the LF and one CR
// before it, NUL-terminated in place. A line longer than `limit`, and a NUL
// or a CR that does not end the line, are reported instead of taken.
LineStatus TakeLine(CByteBuffer& buffer, uint32_t limit, char** line, uint32_t* length) {
  const char* data = buffer.GetData();
  const uint32_t unread = buffer.GetLength();
  const uint32_t window = unread < limit + 2 ? unread : limit + 2;
  const auto* lf = static_cast<const char*>(std::memchr(data, '\n', window));
  if (!lf) return unread >= limit + 2 ? LineStatus::TooLong : LineStatus::Incomplete;
  uint32_t n = static_cast<uint32_t>(lf - data);
  if (n > 0 && data[n - 1] == '\r') --n;
  if (n > limit) return LineStatus::TooLong;
  if (std::memchr(data, 0, n) || std::memchr(data, '\r', n)) return LineStatus::BadByte;
  *line = buffer.ReadLine();
  *length = n;
  return LineStatus::Line;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Gives the user a certificate object made from the connection's client
// certificate; the previous one goes. Nothing changes when the certificate
// cannot be encoded or no object can be made from it.
void TakeClientCertificate(CWebUser* user, X509* peer) {
  const int length = i2d_X509(peer, nullptr);
  if (length <= 0) return;
  std::unique_ptr<unsigned char[]> der(new (std::nothrow) unsigned char[static_cast<size_t>(length)]);
  if (!der) return;
  unsigned char* out = der.get();
  if (i2d_X509(peer, &out) != length) return;
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.get(), static_cast<DWORD>(length));
  if (!context) return;
  ICertificate* certificate = nullptr;
  if (FAILED(CoCreateInstance(CLSID_Certificate, nullptr, CLSCTX_ALL, IID_ICertificate,
                              reinterpret_cast<void**>(&certificate))))
    certificate = nullptr;
  // The object copies what it keeps: the context is freed right after.
  if (certificate) certificate->LoadFromContext(reinterpret_cast<BYTE*>(const_cast<CERT_CONTEXT*>(context)));
  if (user->ClientCertificate) user->ClientCertificate->Release();
  user->ClientCertificate = certificate;
  CertFreeCertificateContext(context);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

void CWebUser::OnReceive(int, BaseSocket* socket) {
  if (Closed || !socket || socket != ConnectionSocket) return;
  ryn::ComPtr<CWebUser> hold(this);
  if (Lingering) {
    char piece[kReceivePiece];
    const int n = socket->Receive(piece, kReceivePiece, 0);
    if (Closed || socket != ConnectionSocket) return;
    if (n > 0) LingerBytes += static_cast<uint32_t>(n);
    // The client closed, the connection broke, or it sends on and on.
    if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) || LingerBytes > kLingerLimit) Close(FALSE);
    return;
  }
  if (PauseReceive.load() > 0) {
    ReadDeferred = 1;
    return;
  }
  ReadDeferred = 0;
  const LONG rate = MaxTransferRate.load();
  if (rate > 0 && ReceiveAllowance <= 0) {
    ReadThrottled = 1;
    return;
  }
  if (Phase >= RequestComplete && ReceiveBuffer.GetLength() > 0) {
    // The bytes behind the request being answered wait in the socket, not
    // here; the end of the response replays the read.
    ReadDeferred = 1;
  } else {
    char piece[kReceivePiece];
    const int n = socket->Receive(piece, kReceivePiece, 0);
    // A TLS read may run a handshake step that ends the connection.
    if (Closed || socket != ConnectionSocket) return;
    if (n > 0) {
      AddWrapping(BytesUpload, static_cast<uint32_t>(n));
      IdleSeconds = 0;
      ReceiveBuffer.Append(piece, static_cast<size_t>(n));
      if (rate > 0) ReceiveAllowance -= n;
      CrynWebServerCom* server = Server.load();
      if (server && server->HasDebugFile()) server->WriteDebugFile(DebugReceived, piece, n);
    }
  }
  const bool parse = (Phase < RequestComplete && ReceiveBuffer.GetLength() > 0) ||
                     (Phase == RequestComplete && !RequestAnswered);
  if (parse) ProcessInput(socket);
}

// ---------------------------------------------------------------------------
// The machine

void CWebUser::ProcessInput(BaseSocket* socket) {
  if (InProcessInput) {
    InputPending = true;
    return;
  }
  if (Closed || Lingering || !Server.load() || !socket || socket != ConnectionSocket) return;
  ryn::ComPtr<CWebUser> hold(this);
  InProcessInput = true;
  for (;;) {
    InputPending = false;
    if (Closed || Lingering || !Server.load() || socket != ConnectionSocket) break;
    // A pause holds the request where it stands, up to its answer.
    if (PauseReceive.load() > 0 && (Phase < RequestComplete || (Phase == RequestComplete && !RequestAnswered))) {
      ReadDeferred = 1;
      break;
    }
    bool more = false;
    switch (Phase) {
      case ReadRequestLine:
        more = ReadRequestLineStep();
        break;
      case ReadHeaders:
        more = ReadHeadersStep();
        break;
      case ReadBody:
        more = ReadBodyStep();
        break;
      case RequestComplete:
        more = !RequestAnswered && CompleteRequestStep();
        break;
      default:
        break;  // the response is on its way; its end resumes the machine
    }
    if (!more && !InputPending) break;
  }
  InProcessInput = false;
  // A read held back while a response was answered takes place now that the
  // machine waits for bytes again.
  if (!Closed && !Lingering && Phase < RequestComplete) ReplayDeferredRead();
}

bool CWebUser::ReadRequestLineStep() {
  char* line = nullptr;
  uint32_t length = 0;
  switch (TakeLine(ReceiveBuffer, kMaxRequestLine, &line, &length)) {
    case LineStatus::Incomplete:
      return false;
    case LineStatus::TooLong:
      if (!StartNewRequest()) return false;
      RefuseRequest(414, "Request-URI Too Long.");
      return true;
    case LineStatus::BadByte:
      if (!StartNewRequest()) return false;
      RefuseRequest(400, "Bad Request.");
      return true;
    case LineStatus::Line:
      break;
  }
  if (!StartNewRequest()) return false;
  if (!ParseRequestLine(line)) {
    RefuseRequest(501, "Method not implemented.");
    return true;
  }
  const uint32_t generation = RequestGeneration;
  if (!ClientCertificateStep()) return false;
  if (Closed || generation != RequestGeneration || Phase != ReadRequestLine) return true;
  Phase = ReadHeaders;
  return true;
}

bool CWebUser::ParseRequestLine(char* line) {
  if (!line || !*line) return false;
  for (const char* p = line; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return false;
  }
  char* method = line;
  char* p = method;
  while (IsTokenByte(static_cast<unsigned char>(*p))) ++p;
  if (p == method || *p != ' ') return false;
  char* methodEnd = p;
  while (*p == ' ') ++p;
  char* target = p;
  while (*p && *p != ' ') ++p;
  if (p == target || *p != ' ') return false;
  char* targetEnd = p;
  while (*p == ' ') ++p;
  const char* version = p;
  if (std::strcmp(version, "HTTP/1.1") != 0 && std::strcmp(version, "HTTP/1.0") != 0) return false;

  for (char* m = method; m < methodEnd; ++m)
    if (*m >= 'a' && *m <= 'z') *m = static_cast<char>(*m - 32);
  Request->Method.SetMultiByte(0, method, static_cast<size_t>(methodEnd - method));
  Request->HttpVersion.SetMultiByte(0, version);
  const char saved = *targetEnd;
  *targetEnd = 0;
  CBstrString path;
  CrackURL(target, nullptr, nullptr, nullptr, nullptr, nullptr, &path);
  *targetEnd = saved;
  if (path.IsEmpty()) return false;
  Request->FullURI = std::move(path);
  return true;
}

bool CWebUser::ClientCertificateStep() {
  CrynWebServerCom* server = Server.load();
  if (!server) return false;
  const LONG authentication = server->Authentication;
  const bool certificates = (server->AuthenticationType & AuthCertificate) != 0;
  X509* peer = ConnectionSocket ? ConnectionSocket->PeerCertificate : nullptr;
  auto refuse = [&] {
    Request->HttpVersion = u"HTTP/1.0";
    Phase = RequestComplete;
    RequestAnswered = true;
    SendErrorPage(401, "Client certificate required.",
                  "Processing your request requires authentication using your personal certificate.");
    FinishResponse();
  };
  if (!peer) {
    if (authentication == AuthRequired && certificates) refuse();
    return true;
  }
  TakeClientCertificate(this, peer);
  WebActions action = authentication == AuthOptional ? Allow : Deny;
  const uint32_t generation = RequestGeneration;
  if (!NotifyHost(&CrynWebServerCom::NotifyUserAuthenticate, AuthCertificate, &action)) return false;
  if (Closed || generation != RequestGeneration || Phase != ReadRequestLine) return true;
  if (action == Deny) refuse();
  return true;
}

bool CWebUser::ReadHeadersStep() {
  for (;;) {
    char* line = nullptr;
    uint32_t length = 0;
    switch (TakeLine(ReceiveBuffer, kMaxHeaderLine, &line, &length)) {
      case LineStatus::Incomplete:
        if (HeaderBytes + ReceiveBuffer.GetLength() > kMaxHeaderBlock) {
          RefuseRequest(400, "Bad Request.");
          return true;
        }
        return false;
      case LineStatus::TooLong:
      case LineStatus::BadByte:
        RefuseRequest(400, "Bad Request.");
        return true;
      case LineStatus::Line:
        break;
    }
    if (length == 0) return EndOfHeaders();
    HeaderBytes += length + 2;
    if (++HeaderLineCount > kMaxHeaderLines || HeaderBytes > kMaxHeaderBlock) {
      RefuseRequest(400, "Bad Request.");
      return true;
    }
    // "Name:value": a token, a colon right after it, the value with the
    // blanks around it trimmed. Anything else would let a header pass unseen.
    char* colon = line;
    while (IsTokenByte(static_cast<unsigned char>(*colon))) ++colon;
    if (colon == line || *colon != ':') {
      RefuseRequest(400, "Bad Request.");
      return true;
    }
    *colon = 0;
    const char* value = colon + 1;
    const char* end = line + length;
    while (value < end && IsBlank(*value)) ++value;
    while (end > value && IsBlank(end[-1])) --end;
    Request->Headers->AddA(line, value, static_cast<int>(end - value));
  }
}

bool CWebUser::EndOfHeaders() {
  if (Request->Method == u"CONNECT") {
    RefuseRequest(501, "Method not implemented.");
    return true;
  }
  LONG length = 0;
  LONG status = 0;
  const bool body = RequestHasBody(Request->Headers, &length, &status);
  if (status != 0) {
    RefuseRequest(status, status == 411 ? "Length Required." : status == 413 ? "Request Entity Too Large." : "Bad Request.");
    return true;
  }
  Request->BodyRemaining = body ? length : 0;
  AttachSessionFromCookie();
  const uint32_t generation = RequestGeneration;
  if (!NotifyHost(&CrynWebServerCom::NotifyRequestHeaders)) return false;
  if (Closed || generation != RequestGeneration || Phase != ReadHeaders) return true;
  if (!body) {
    Phase = RequestComplete;
    return true;
  }
  Request->BodyRemaining = length;
  Phase = ReadBody;
  // A client that waits for the go-ahead gets it unless the host paused.
  if (PauseReceive.load() == 0 && Request->HttpVersion == u"HTTP/1.1" &&
      HeaderHasToken(Request->Headers, "expect", "100-continue") && !ContinueSent) {
    ContinueSent = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    SendBuffer.Append(kContinue, sizeof kContinue - 1);
    if (!SendPump(ConnectionSocket)) return false;
  }
  return true;
}

bool CWebUser::RequestHasBody(CWebHeaders* headers, LONG* length, LONG* status) {
  *status = 0;
  bool haveLength = false, malformed = false, tooLarge = false, transferEncoding = false;
  uint64_t value = 0;
  for (CWebHeader* header : headers->Items) {
    if (NameIs(header->Name, "transfer-encoding")) {
      transferEncoding = true;
      continue;
    }
    if (!NameIs(header->Name, "content-length")) continue;
    ForEachListItem(header->Value, [&](const OLECHAR* item, size_t n) {
      uint64_t v = 0;
      if (n == 0) malformed = true;
      for (size_t i = 0; i < n; ++i) {
        if (item[i] < u'0' || item[i] > u'9') {
          malformed = true;
          return;
        }
        // Past the largest accepted length only "too large" matters.
        if (v <= kMaxContentLength) v = v * 10 + static_cast<uint64_t>(item[i] - u'0');
      }
      if (haveLength && v != value) malformed = true;
      if (v > kMaxContentLength) tooLarge = true;
      value = v;
      haveLength = true;
    });
  }
  // No body is read without a length this side can count.
  if (transferEncoding) {
    *status = haveLength ? 400 : 411;
    return false;
  }
  if (malformed) {
    *status = 400;
    return false;
  }
  if (tooLarge) {
    *status = 413;
    return false;
  }
  if (!haveLength) return false;
  *length = static_cast<LONG>(value);
  return value > 0;
}

bool CWebUser::ReadBodyStep() {
  const uint32_t buffered = ReceiveBuffer.GetLength();
  const LONG remaining = Request->BodyRemaining;
  if (remaining <= 0) {
    Phase = RequestComplete;
    return true;
  }
  const uint32_t n = static_cast<uint64_t>(remaining) < buffered ? static_cast<uint32_t>(remaining) : buffered;
  if (n == 0) return false;
  if (Request->Filename.IsEmpty()) Request->CreateTempBodyFile();

  // A multipart body the host asked to have streamed goes part by part into
  // the parts' own files instead of the plain append below.
  CWebRequestUploads* uploads = Request->Uploads;
  if (uploads && uploads->AutoParse && !uploads->Boundary.IsEmpty()) {
    const uint32_t generation = RequestGeneration;
    bool stopped = false;
    const uint32_t taken = StreamMultipart(static_cast<uint32_t>(remaining), &stopped);
    if (stopped) return false;
    if (Closed || generation != RequestGeneration || Phase != ReadBody) return true;
    Request->BodyRemaining = remaining - static_cast<LONG>(taken);
    if (Request->BodyRemaining > 0) return taken > 0 && ReceiveBuffer.GetLength() > 0;
    Phase = RequestComplete;
    return true;
  }

  if (!Request->Filename.IsEmpty()) {
    const int fd = _open(Request->Filename.ToAnsi(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    // A file that cannot be opened loses the bytes; they still count.
    if (fd >= 0) {
      _write(fd, ReceiveBuffer.GetData(), n);
      _close(fd);
    }
  }
  ReceiveBuffer.Consume(n);
  Request->BodyRemaining = remaining - static_cast<LONG>(n);
  if (Request->BodyRemaining > 0) return ReceiveBuffer.GetLength() > 0;
  Phase = RequestComplete;
  return true;
}

bool CWebUser::CompleteRequestStep() {
  RequestAnswered = true;
  if (Request->Uploads) Request->Uploads->CloseHandles();
  const uint32_t generation = RequestGeneration;
  if (!Authenticate()) return true;
  if (Closed || generation != RequestGeneration || Phase != RequestComplete) return true;
  ServeStaticFile();
  if (!Server.load()) return false;
  if (!NotifyHost(&CrynWebServerCom::NotifyRequestDone)) return false;
  if (Closed || generation != RequestGeneration || !ConnectionSocket) return true;
  // A response that the host already finished inside the event is not
  // finished again; one whose headers it queued gets its body now.
  if ((Phase == RequestComplete || Phase == HeadersQueued) && Response->Delivery == Automatic) FinishResponse();
  return true;
}

// ---------------------------------------------------------------------------
// Requests

bool CWebUser::StartNewRequest() {
  CWebRequest* request = nullptr;
  CWebResponse* response = nullptr;
  if (FAILED(ryn::CreateObject(&request))) return false;
  if (FAILED(ryn::CreateObject(&response))) {
    request->ReleaseObject();
    return false;
  }
  StopGatewayRun();
  // A host that still holds the old response finds it without a user.
  if (Response) {
    Response->DetachUser();
    Response->ReleaseObject();
  }
  if (Request) Request->ReleaseObject();
  CrynWebServerCom* server = Server.load();
  request->Server = server;
  response->Server = server;
  response->Request = request;
  response->User = this;
  Request = request;
  Response = response;
  ++RequestGeneration;
  // What the previous request and its response left behind.
  RequestAnswered = false;
  CloseAfterResponse = false;
  HeaderLineCount = 0;
  HeaderBytes = 0;
  ContinueSent = false;
  ChunkFraming = false;
  LastChunkSent = false;
  BodyCounted = false;
  OmitBody = false;
  BodyBytesLeft = 0;
  SendOffset = 0;
  Range64Start = 0;
  Range64End = -1;
  RangeStartStored = 0;
  RangeEndStored = -1;
  return true;
}

void CWebUser::RefuseRequest(LONG status, const char* title) {
  Request->HttpVersion = u"HTTP/1.0";
  Phase = RequestComplete;
  RequestAnswered = true;
  // What follows in the buffer cannot be trusted to start a request.
  CloseAfterResponse = true;
  SendErrorPage(status, title, "");
  FinishResponse();
}
