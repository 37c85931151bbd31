// The status line and header block of a response, and deflate.
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/ComException.h"
#include "common/ErrorTable.h"
#include "engine/HeaderText.h"
#include "engine/Responder.h"
#include "engine/WebUser.h"
#include "objects/BodyFile.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "objects/WebSessions.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"
#include "server/rynWebServerCom.h"

namespace {

constexpr uint32_t kCompressPiece = 65536;
constexpr int kDeflateLevel = 9;
constexpr char kSessionCookie[] = "RAZUVUZOZIZE";

// Removes the first header of that name (ASCII case ignored), if any.
void RemoveHeader(CWebHeaders* headers, const char* lowerName) {
  for (size_t i = 0; i < headers->Items.size(); ++i) {
    if (NameIs(headers->Items[i]->Name, lowerName)) {
      headers->RemoveAt(i);
      return;
    }
  }
}

// Removes the first header of that name and appends it anew with value, so
// it follows every header that the host or the default responder set.
void ReplaceHeader(CWebHeaders* headers, const char* name, const char* value) {
  std::string lower(name);
  CharLowerBuffA(lower.data(), static_cast<DWORD>(lower.size()));
  RemoveHeader(headers, lower.c_str());
  headers->AddSzA(name, value);
}

bool IsAscii(const OLECHAR* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] >= 0x80) return false;
  return true;
}

// A text in the ANSI code page, which gives ASCII (the usual case) as it is.
std::string AnsiText(const CBstrString& text) {
  const size_t n = text.Length();
  if (!IsAscii(text.Bstr, n)) return EncodeText(CP_ACP, text.Bstr, n);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(text.Bstr[i]);
  return out;
}

// The value of a header in its ANSI form; a missing header is added (with
// the name given and no value), as the collection's Item look-up does.
// `lowerName` is the ASCII name in lower case.
std::string ValueAddingMissing(CWebHeaders* headers, const char* name, const char* lowerName) {
  // The collection folds ASCII letters as NameIs does and maps no other
  // character to one: the first ASCII match is what its look-up finds.
  for (CWebHeader* header : headers->Items)
    if (NameIs(header->Name, lowerName)) return AnsiText(header->Value);
  headers->AddA(name, nullptr, 0);
  return {};
}

bool IsVersion(const CBstrString& version, const char* lower) { return EqualsNoCase(version.Bstr, version.Length(), lower); }

bool IsToken(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Text for the wire: CR, LF and NUL would end or split the line, so they go
// out as blanks.
void AppendLineText(CByteBuffer* out, std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  out->Append(text.data(), text.size());
}

// The same for a text in the ANSI code page. ASCII text, the usual case, is
// copied as it is (what the code page gives it) without a conversion.
void AppendLineText(CByteBuffer* out, const OLECHAR* text, size_t length) {
  if (!IsAscii(text, length)) {
    AppendLineText(out, EncodeText(CP_ACP, text, length));
    return;
  }
  char piece[512];
  while (length > 0) {
    const size_t n = length < sizeof piece ? length : sizeof piece;
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(text[i]);
      piece[i] = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
    }
    out->Append(piece, n);
    text += n;
    length -= n;
  }
}

// Appends a header name that is a token; false (nothing appended) for any
// other name. A character beyond ASCII is never part of a token: the code
// page gives it as bytes from 0x80 up.
bool AppendTokenName(CByteBuffer* out, const CBstrString& name) {
  const size_t n = name.Length();
  if (n == 0) return false;
  char piece[256];
  if (n > sizeof piece) {
    const std::string bytes = EncodeText(CP_ACP, name.Bstr, n);
    if (!IsToken(bytes)) return false;
    out->Append(bytes.data(), bytes.size());
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    const OLECHAR c = name.Bstr[i];
    if (c >= 0x80 || !IsTokenByte(static_cast<unsigned char>(c))) return false;
    piece[i] = static_cast<char>(c);
  }
  out->Append(piece, n);
  return true;
}


// Closes a descriptor when it goes out of scope.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) _close(fd);
  }
};

// Deflates the whole body file into a new temporary file: the zlib stream
// without its two header bytes. False, with nothing left behind, when the
// stream, the body file or the temporary file fails; the body then goes out
// as it is.
bool DeflateBodyFile(CWebResponse* response, const char* bodyName, CBstrString* compressedName, uint64_t* length) {
  if (!response->DeflateStream) response->DeflateStream = new z_stream;
  z_stream* stream = response->DeflateStream;
  std::memset(stream, 0, sizeof *stream);
  if (deflateInit(stream, kDeflateLevel) != Z_OK) return false;
  struct StreamEnd {
    z_stream* s;
    ~StreamEnd() { deflateEnd(s); }
  } streamEnd{stream};

  FileCloser body{_open(bodyName, _O_RDONLY | _O_BINARY)};
  if (body.fd < 0) return false;
  CBstrString name = MakeTempBodyFile();
  if (name.IsEmpty()) return false;
  bool written = false;
  {
    FileCloser target{_open(name.ToAnsi(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE)};
    if (target.fd >= 0) {
      std::unique_ptr<char[]> piece(new char[kCompressPiece]);
      CByteBuffer out;
      uint32_t headerLeft = 2;
      uint64_t count = 0;
      written = true;
      for (bool last = false; !last && written;) {
        int n = _read(body.fd, piece.get(), kCompressPiece);
        if (n < 0) n = 0;  // a failed read ends the input there
        last = static_cast<uint32_t>(n) < kCompressPiece;
        out.Clear();
        response->Compress(piece.get(), static_cast<ULONG>(n), &out, last);
        const uint32_t skip = out.GetLength() < headerLeft ? out.GetLength() : headerLeft;
        out.Consume(skip);
        headerLeft -= skip;
        if (out.GetLength() > 0 && _write(target.fd, out.GetData(), out.GetLength()) != static_cast<int>(out.GetLength()))
          written = false;
        count += out.GetLength();
      }
      *length = count;
      if (_close(target.fd) != 0) written = false;
      target.fd = -1;
    }
  }
  if (!written) {
    DeleteFileA(name.ToAnsi());
    return false;
  }
  *compressedName = std::move(name);
  return true;
}

}  // namespace

HRESULT CWebUser::SendResponseHeaders() {
  if (Phase != RequestComplete) return ryn::ReportError(CLSID_WebResponse, 30009);
  if (!Request || !Response) return E_FAIL;
  try {
    CWebResponse* response = Response;
    CWebHeaders* headers = response->Headers;
    CrynWebServerCom* server = Server.load();

    // The body file and the status. The file is measured now; a descriptor
    // the default responder left open on it is used, otherwise it is opened
    // here, and stays open for the pump.
    uint64_t size = 0;
    const std::string body = response->BodyFileNameA();
    bool haveBody = false;
    if (!body.empty()) {
      if (response->SendFile >= 0 && response->SendFilePrepared) {
        const LONGLONG end = _lseeki64(response->SendFile, 0, SEEK_END);
        haveBody = end >= 0;
        if (haveBody)
          size = static_cast<uint64_t>(end);
        else
          response->CloseSendFile();
      } else {
        const int fd = OpenBodyFile(body.c_str(), &size);
        haveBody = fd >= 0;
        if (haveBody && response->SendFile < 0)
          response->PrepareSendFile(fd);
        else if (haveBody)
          _close(fd);
      }
    }
    if (haveBody) {
      if (response->StatusCode == 0) response->put_StatusCode(OK);
    } else if (response->StatusCode == 0) {
      response->put_StatusCode(NotFound);
    }

    // The range: the 64-bit one of ApplyRange while the properties still hold
    // what it stored there, else the host's own (as unsigned 32-bit values).
    int64_t rangeStart, rangeEnd;
    if (response->RangeStart == RangeStartStored && response->RangeEnd == RangeEndStored) {
      rangeStart = Range64Start;
      rangeEnd = Range64End;
    } else {
      rangeStart = static_cast<uint32_t>(response->RangeStart);
      rangeEnd = response->RangeEnd == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(response->RangeEnd));
    }
    Range64Start = 0;
    Range64End = -1;
    RangeStartStored = 0;
    RangeEndStored = -1;
    const bool ranged = rangeEnd != -1;
    uint64_t length = size;
    SendOffset = 0;
    if (ranged) {
      length = rangeEnd >= rangeStart ? static_cast<uint64_t>(rangeEnd - rangeStart + 1) : 0;
      ReplaceHeader(headers, "Accept-Ranges", "bytes");
      char text[96];
      std::snprintf(text, sizeof text, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(rangeStart),
                    static_cast<unsigned long long>(rangeEnd), static_cast<unsigned long long>(size));
      ReplaceHeader(headers, "Content-Range", text);
      SendOffset = rangeStart;
    }
    response->SendPosition = ranged ? response->RangeStart : 0;

    // Chunked or counted.
    const bool chunked = (response->ScriptBegin.GetLength() > 0 && response->ScriptEnd.GetLength() > 0) ||
                         response->TransferEncoding == ChunkedEncoding;
    ChunkFraming = false;
    BodyCounted = false;
    BodyBytesLeft = 0;
    if (chunked) {
      response->TransferEncoding = ChunkedEncoding;
      RemoveHeader(headers, "content-length");
      if (IsVersion(Request->HttpVersion, "http/1.1")) {
        ReplaceHeader(headers, "Transfer-Encoding", "chunked");
        ChunkFraming = true;
      } else {
        // An HTTP/1.0 client knows no chunks: the body goes out as it is
        // and the end of the connection ends it.
        RemoveHeader(headers, "transfer-encoding");
        CloseAfterResponse = true;
      }
      // A range still bounds what the pump reads of the file.
      if (ranged) {
        BodyCounted = true;
        BodyBytesLeft = length;
      }
    } else {
      if (!body.empty()) {
        const std::string accepted = ValueAddingMissing(Request->Headers, "Accept-Encoding", "accept-encoding");
        const std::string type = ValueAddingMissing(headers, "Content-Type", "content-type");
        // A range counts positions of the uncompressed file: no compression.
        const bool compress = type.find("text/") != std::string::npos && server && server->Compression &&
                              accepted.find("deflate") != std::string::npos && !ranged;
        CBstrString compressedName;
        uint64_t compressedLength = 0;
        if (compress && DeflateBodyFile(response, body.c_str(), &compressedName, &compressedLength)) {
          // The pump sends the compressed file instead.
          if (response->SendFilePrepared) response->CloseSendFile();
          if (response->CompressedIsTemp && response->CompressedFilename.GetLength() > 0)
            DeleteFileA(response->CompressedFilename.GetData());
          response->CompressedFilename.Clear();
          response->CompressedFilename.AppendString(compressedName.ToAnsi());
          response->CompressedIsTemp = TRUE;
          ReplaceHeader(headers, "Content-Encoding", "deflate");
          length = compressedLength;
        }
      }
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, length).ptr = 0;
      ReplaceHeader(headers, "Content-Length", text);
      BodyCounted = true;
      BodyBytesLeft = length;
    }

    // What happens to the connection after the response is said out loud
    // where the version's default would say otherwise.
    const bool keeps = KeepsConnection();
    const bool http10 = IsVersion(Request->HttpVersion, "http/1.0");
    if (keeps && http10)
      ReplaceHeader(headers, "Connection", "keep-alive");
    else if (!keeps && !http10)
      ReplaceHeader(headers, "Connection", "close");

    // The session cookie.
    char id[CWebSessions::kIdBytes + 1] = {};
    if (Sessions && server) {
      Sessions->GetIdBytes(id);
      if (!id[0]) {
        NewSessionID();
        Sessions->GetIdBytes(id);
      }
    }
    if (Sessions && server && id[0]) {
      std::string cookie = std::string(kSessionCookie) + "=" + id + "; path=/";
      if (server->SessionTimeout != 0) {
        CByteBuffer expires;
        HttpDate(static_cast<int64_t>(time(nullptr)) + server->SessionTimeout, &expires);
        cookie += "; expires=";
        cookie.append(expires.GetData(), expires.GetLength());
      }
      // Cookies ignore ports: a plain port of the same host must not see it.
      if (server->Secure != ProtNoSSL) cookie += "; Secure";
      headers->AddSzA("Set-Cookie", cookie.c_str());
    }

    // The header block. Headers without a value, or whose name is no token,
    // stay out of it.
    CBstrString version(response->HttpVersion);
    if (version.IsEmpty()) version = Request->HttpVersion;
    if (version.IsEmpty()) version = u"HTTP/1.0";
    CByteBuffer block;
    AppendLineText(&block, version.Bstr, version.Length());
    char code[16] = {' '};
    char* codeEnd = std::to_chars(code + 1, code + sizeof code - 1, static_cast<int>(response->StatusCode)).ptr;
    *codeEnd++ = ' ';
    block.Append(code, static_cast<size_t>(codeEnd - code));
    AppendLineText(&block, response->StatusText.Bstr, response->StatusText.Length());
    block.Append("\r\n", 2);
    for (CWebHeader* header : headers->Items) {
      if (header->Value.IsEmpty()) continue;
      if (!AppendTokenName(&block, header->Name)) continue;
      block.Append(": ", 2);
      AppendLineText(&block, header->Value.Bstr, header->Value.Length());
      block.Append("\r\n", 2);
    }
    block.Append("\r\n", 2);
    SendBuffer.Append(block.GetData(), block.GetLength());
    // The pump takes a descriptor standing at the first body byte.
    if (response->SendFilePrepared && _lseeki64(response->SendFile, SendOffset, SEEK_SET) != SendOffset)
      response->CloseSendFile();
  } catch (const CComException& e) {
    return e.hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  LastChunkSent = false;
  OmitBody = Request->Method == u"HEAD";
  Phase = HeadersQueued;
  SendPump(ConnectionSocket);
  return S_OK;
}
