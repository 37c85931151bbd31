#include "objects/WebResponse.h"

#include "engine/WebUser.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/BodyFile.h"
#include "objects/CollectionIndex.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"

RYN_OBJECT_ENTRY(kRowWebResponse, CWebResponse);

namespace {

constexpr unsigned kDeflateWorkArea = 4096;

struct StatusRow {
  LONG code;
  const char* text;
};

// The texts are the system's own, spelling included.
constexpr StatusRow kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Preconfition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Large"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

CBstrString FromAnsi(const char* data, size_t length) {
  CBstrString s;
  s.SetMultiByte(0, data, length);
  return s;
}

// Leading decimal digits after an optional sign; 0 when there are none.
LONG ParseCode(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;  // saturates
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<LONG>(value);
}

// The marker's bytes as text, up to the first zero byte.
HRESULT MarkerText(const CByteBuffer& marker, BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    const char* data = marker.GetData();
    *pVal = marker.GetLength() ? FromAnsi(data, strnlen(data, marker.GetLength())).Detach() : nullptr;
    return S_OK;
  });
}

HRESULT SetMarker(CByteBuffer& marker, BSTR text) {
  return ComGuard([&] {
    marker.Clear();
    const std::string bytes = EncodeText(CP_ACP, text, SysStringLen(text));
    if (!bytes.empty()) marker.Append(bytes.data(), bytes.size());
    return S_OK;
  });
}

// Whether Redirect's TempRedirect asks for 302: a non-zero 16-bit, 32-bit or
// one-byte integer, or a true boolean, directly or by reference.
bool WantsTemporary(const VARIANT& arg) {
  const VARIANT* v = UnwrapVariant(&arg);
  switch (v->vt) {
    case VT_I2:
      return v->iVal != 0;
    case VT_I2 | VT_BYREF:
      return v->piVal && *v->piVal != 0;
    case VT_I4:
      return v->lVal != 0;
    case VT_I4 | VT_BYREF:
      return v->plVal && *v->plVal != 0;
    case VT_UI1:
      return v->bVal != 0;
    case VT_UI1 | VT_BYREF:
      return v->pbVal && *v->pbVal != 0;
    case VT_BOOL:
      return v->boolVal != 0;
    case VT_BOOL | VT_BYREF:
      return v->pboolVal && *v->pboolVal != 0;
    default:
      return false;
  }
}

}  // namespace

const char* CWebResponse::StatusTextFor(LONG code) {
  for (const StatusRow& row : kStatusTexts)
    if (row.code == code) return row.text;
  return "Unknown status code";
}

CWebResponse::CWebResponse() { VariantInit(&Tag); }

HRESULT CWebResponse::FinalConstruct() { return ryn::CreateObject(&Headers); }

CWebResponse::~CWebResponse() {
  CloseSendFile();
  for (HANDLE* pipe : {&GatewayStdinRead, &GatewayStdinWrite, &GatewayStdoutRead, &GatewayStdoutWrite}) {
    if (*pipe != INVALID_HANDLE_VALUE) CloseHandle(*pipe);
    *pipe = INVALID_HANDLE_VALUE;
  }
  // A gateway worker may still be running: ask it to stop and wait until it
  // has touched the response for the last time.
  if (GatewayKeepRunning.load()) {
    GatewayKeepRunning.store(0);
    while (GatewayAlive.load()) Sleep(100);
  }
  VariantClear(&Tag);
  if (Headers) Headers->ReleaseObject();
  DeleteTemporaryFiles();
  if (GatewayEnvironment) GatewayEnvironment->ReleaseObject();
  if (CgiThread) CloseHandle(CgiThread);
  if (IsapiThread) CloseHandle(IsapiThread);
  if (DeflateStream) {
    deflateEnd(DeflateStream);  // harmless when the stream was ended already
    delete DeflateStream;
  }
}

void CWebResponse::DeleteTemporaryFiles() {
  if (BodyIsTemp && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
  if (CompressedIsTemp && CompressedFilename.GetLength() > 0) DeleteFileA(CompressedFilename.GetData());
  BodyIsTemp = FALSE;
  CompressedIsTemp = FALSE;
}

HRESULT CWebResponse::BodyFileError() { return Server ? ryn::ReportError(CLSID_WebResponse, 123) : E_FAIL; }

// ---------------------------------------------------------------------------
// Status

HRESULT CWebResponse::get_StatusLine(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    CBstrString line(HttpVersion);
    line += u" ";
    line += CBstrString(std::to_string(StatusCode).c_str());
    line += u" ";
    line += StatusText;
    *pVal = line.Detach();
    return S_OK;
  });
}

HRESULT CWebResponse::put_StatusLine(BSTR newVal) {
  return ComGuard([&] {
    const std::string s = EncodeText(CP_ACP, newVal, SysStringLen(newVal));
    const size_t versionEnd = s.find(' ');
    if (versionEnd == std::string::npos) return S_OK;
    HttpVersion = FromAnsi(s.data(), versionEnd);
    size_t i = s.find_first_not_of(' ', versionEnd);
    if (i == std::string::npos) return S_OK;
    const size_t codeEnd = s.find(' ', i);
    if (codeEnd == std::string::npos) return S_OK;
    StatusCode = ParseCode(s.substr(i, codeEnd - i));
    i = s.find_first_not_of(' ', codeEnd);
    if (i == std::string::npos) i = s.size();
    StatusText = FromAnsi(s.data() + i, s.size() - i);
    return S_OK;
  });
}

HRESULT CWebResponse::get_StatusText(BSTR* pVal) { return GetTextProperty(StatusText, pVal); }

HRESULT CWebResponse::put_StatusText(BSTR newVal) { return PutTextProperty(StatusText, newVal); }

HRESULT CWebResponse::get_StatusCode(StatusCodes* pVal) { return GetValueProperty(StatusCode, pVal); }

HRESULT CWebResponse::put_StatusCode(StatusCodes newVal) {
  return ComGuard([&] {
    StatusCode = newVal;
    StatusText = StatusTextFor(newVal);
    return S_OK;
  });
}

HRESULT CWebResponse::get_HttpVersion(BSTR* pVal) { return GetTextProperty(HttpVersion, pVal); }

HRESULT CWebResponse::put_HttpVersion(BSTR newVal) { return PutTextProperty(HttpVersion, newVal); }

HRESULT CWebResponse::get_Headers(IWebHeaders** pVal) {
  if (!pVal) return S_OK;
  Headers->AddRefObject();
  *pVal = Headers;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Body file

void CWebResponse::SwitchFilename(CBstrString&& name, BodyOrigin origin, const char* narrowName) {
  FilenameSet = TRUE;
  if (name == Filename) return;
  // A descriptor opened ahead on the old body is no longer the body's.
  if (SendFilePrepared) CloseSendFile();
  DeleteTemporaryFiles();
  Filename = std::move(name);
  CompressedFilename.Clear();
  CompressedFilename.AppendString(narrowName ? narrowName : Filename.ToAnsi());
  Origin = Filename.IsEmpty() ? BodyOrigin::None : origin;
}

HRESULT CWebResponse::get_Filename(BSTR* pVal) { return GetTextProperty(Filename, pVal); }

HRESULT CWebResponse::put_Filename(BSTR newVal) {
  return ComGuard([&] {
    SwitchFilename(CBstrString(static_cast<const OLECHAR*>(newVal)), BodyOrigin::Host);
    return S_OK;
  });
}

HRESULT CWebResponse::SetDocumentFilename(BSTR name, const char* narrowName) {
  return ComGuard([&] {
    SwitchFilename(CBstrString(static_cast<const OLECHAR*>(name)), BodyOrigin::Document, narrowName);
    return S_OK;
  });
}

bool CWebResponse::CreateTempBodyFile() {
  CBstrString name = MakeTempBodyFile();
  if (name.IsEmpty()) return false;
  SwitchFilename(std::move(name), BodyOrigin::Temporary);
  BodyIsTemp = TRUE;
  return true;
}

HRESULT CWebResponse::get_Body(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    CByteBuffer bytes;
    ReadBodyFile(Filename, bytes);
    *pVal = FromAnsi(bytes.GetData(), bytes.GetLength()).Detach();
    return S_OK;
  });
}

HRESULT CWebResponse::put_Body(BSTR newVal) {
  return ComGuard([&] {
    // A document that the default responder chose is served, never written:
    // the new body goes to a temporary file of the response's own.
    if (Filename.IsEmpty() || Origin == BodyOrigin::Document) CreateTempBodyFile();
    if (Filename.IsEmpty() || Origin == BodyOrigin::Document) return BodyFileError();
    return WriteBodyFile(Filename, newVal) ? S_OK : BodyFileError();
  });
}

HRESULT CWebResponse::get_Tag(VARIANT* pVal) { return GetVariantProperty(Tag, pVal); }

HRESULT CWebResponse::put_Tag(VARIANT newVal) { return PutVariantProperty(Tag, newVal); }

// ---------------------------------------------------------------------------
// Script markers

HRESULT CWebResponse::get_ScriptBegin(BSTR* pVal) { return MarkerText(ScriptBegin, pVal); }
HRESULT CWebResponse::put_ScriptBegin(BSTR newVal) { return SetMarker(ScriptBegin, newVal); }
HRESULT CWebResponse::get_ScriptEnd(BSTR* pVal) { return MarkerText(ScriptEnd, pVal); }
HRESULT CWebResponse::put_ScriptEnd(BSTR newVal) { return SetMarker(ScriptEnd, newVal); }

// ---------------------------------------------------------------------------
// Delivery

HRESULT CWebResponse::get_Delivery(DeliveryEnum* pVal) { return GetValueProperty(Delivery, pVal); }

HRESULT CWebResponse::put_Delivery(DeliveryEnum newVal) {
  if (newVal == Automatic && CgiThread) return ryn::ReportError(CLSID_WebResponse, 30008);
  Delivery = newVal;
  return S_OK;
}

// Without a connection there is nothing to send. With one, the work runs on
// the thread that serves the connection, and only while this response is
// still the connection's current one.
ryn::ComPtr<CWebUser> CWebResponse::AcquireUser() {
  std::lock_guard<std::mutex> lock(UserLock);
  if (!User || !User->AddRefUnlessDying()) return {};
  return ryn::ComPtr<CWebUser>::Attach(User);
}

void CWebResponse::DetachUser() {
  {
    std::lock_guard<std::mutex> lock(UserLock);
    User = nullptr;
  }
  // No pump reads the body of a response its user let go.
  CloseSendFile();
}

void CWebResponse::PrepareSendFile(int fd) {
  CloseSendFile();
  SendFile = fd;
  SendFilePrepared = fd >= 0;
}

std::string CWebResponse::BodyFileNameA() {
  // SwitchFilename keeps the two names together; only a compressed body
  // puts another file's name there.
  if (CompressedIsTemp) return Filename.ToAnsi();
  return CompressedFilename.GetData();
}

void CWebResponse::CloseSendFile() {
  if (SendFile >= 0) _close(SendFile);
  SendFile = -1;
  SendFilePrepared = false;
}

HRESULT CWebResponse::Send() {
  ryn::ComPtr<CWebUser> user = AcquireUser();
  if (!user) return E_FAIL;
  return user->CallOnServingThread([&]() -> HRESULT {
    if (User != user.Get() || user->Response != this) return E_FAIL;
    Delivery = Automatic;
    return user->SendResponse();
  });
}

HRESULT CWebResponse::SendChunk(BSTR Data) {
  ryn::ComPtr<CWebUser> user = AcquireUser();
  if (!user) return E_FAIL;
  return user->CallOnServingThread([&]() -> HRESULT {
    if (User != user.Get() || user->Response != this) return E_FAIL;
    return user->SendChunk(Data);
  });
}

HRESULT CWebResponse::SendHeaders() {
  ryn::ComPtr<CWebUser> user = AcquireUser();
  if (!user) return E_FAIL;
  return user->CallOnServingThread([&]() -> HRESULT {
    if (User != user.Get() || user->Response != this) return E_FAIL;
    return user->SendResponseHeaders();
  });
}

HRESULT CWebResponse::get_TransferEncoding(TransferEncodingsEnum* pVal) {
  return GetValueProperty(TransferEncoding, pVal);
}

HRESULT CWebResponse::put_TransferEncoding(TransferEncodingsEnum newVal) {
  return PutValueProperty(TransferEncoding, newVal);
}

HRESULT CWebResponse::get_RangeStart(LONG* pVal) { return GetValueProperty(RangeStart, pVal); }

HRESULT CWebResponse::put_RangeStart(LONG newVal) { return PutValueProperty(RangeStart, newVal); }

HRESULT CWebResponse::get_RangeEnd(LONG* pVal) { return GetValueProperty(RangeEnd, pVal); }

HRESULT CWebResponse::put_RangeEnd(LONG newVal) { return PutValueProperty(RangeEnd, newVal); }

HRESULT CWebResponse::Redirect(BSTR NewURL, VARIANT TempRedirect) {
  return ComGuard([&] {
    put_StatusCode(WantsTemporary(TempRedirect) ? MovedTemporarily : MovedPermanently);
    CBstrString url(static_cast<const OLECHAR*>(NewURL));
    return Headers->AddSzA("Location", url.ToMultiByte(1));
  });
}

// ---------------------------------------------------------------------------
// Compression

void CWebResponse::Compress(const void* data, ULONG length, CByteBuffer* out, bool last) {
  z_stream* stream = DeflateStream;
  if (!stream) return;
  stream->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream->avail_in = length;
  const int flush = last ? Z_FINISH : Z_PARTIAL_FLUSH;
  unsigned char work[kDeflateWorkArea];
  for (;;) {
    stream->next_out = work;
    stream->avail_out = kDeflateWorkArea;
    const int result = deflate(stream, flush);
    if (result != Z_OK && result != Z_STREAM_END) break;
    out->Append(work, kDeflateWorkArea - stream->avail_out);
    if (result == Z_STREAM_END || stream->avail_out != 0) break;
  }
}
