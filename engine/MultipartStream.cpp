// Streaming a multipart/form-data body while it arrives: boundary lines
// start parts, each part's header lines go to its headers collection (and
// to the request's body file), and its content goes straight into a file of
// its own up to the next delimiter, CR LF and the boundary. Between reads no
// more than the delimiter's length of content, or one incomplete line, is
// held in ReceiveBuffer.
#include <cstring>
#include <string>

#include "engine/HeaderText.h"
#include "engine/WebUser.h"
#include "objects/BodyFile.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"
#include "server/rynWebServerCom.h"

namespace {

// Appends to the request's body file: opened at the first append of a pass
// (created when missing, for its owner only) and closed when the pass ends.
// A file that cannot be opened loses what would go into it.
class BodyAppender {
 public:
  explicit BodyAppender(CBstrString& name) : name_(name) {}
  ~BodyAppender() {
    if (fd_ >= 0) _close(fd_);
  }
  BodyAppender(const BodyAppender&) = delete;
  BodyAppender& operator=(const BodyAppender&) = delete;

  void Append(const char* data, uint32_t length) {
    if (length == 0) return;
    if (!tried_) {
      tried_ = true;
      if (!name_.IsEmpty())
        fd_ = _open(name_.ToAnsi(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    }
    if (fd_ >= 0) _write(fd_, data, length);
  }

 private:
  CBstrString& name_;
  int fd_ = -1;
  bool tried_ = false;
};

enum class LineStatus { Line, Wait, TooLong };

// The next line of the `available` bytes at data: up to its LF, without the
// LF and one CR before it. At the end of the body (`last`) bytes without an
// LF are the last line. *consumed is the line's length with its line break.
LineStatus NextLine(const char* data, uint32_t available, bool last, uint32_t* length, uint32_t* consumed) {
  const uint32_t limit = CWebUser::kMaxPartLine;
  const uint32_t window = available < limit + 2 ? available : limit + 2;
  const auto* lf = static_cast<const char*>(std::memchr(data, '\n', window));
  uint32_t n;
  if (lf) {
    n = static_cast<uint32_t>(lf - data);
    *consumed = n + 1;
  } else if (last) {
    n = available;
    *consumed = available;
  } else {
    return available >= limit + 2 ? LineStatus::TooLong : LineStatus::Wait;
  }
  if (n > 0 && data[n - 1] == '\r') --n;
  if (n > limit) return LineStatus::TooLong;
  *length = n;
  return LineStatus::Line;
}

bool BeginsWith(const char* data, uint32_t length, const std::string& text) {
  return length >= text.size() && std::memcmp(data, text.data(), text.size()) == 0;
}

// The file name a client sent in a Content-Disposition value: the text
// between `filename="` and the next double quote. Nothing changes without
// both.
void TakeClientFilename(CWebRequestUploadPart* part, const CBstrString& disposition) {
  const std::string value = EncodeText(CP_UTF8, disposition.Bstr, disposition.Length());
  static const char kKey[] = "filename=\"";
  const size_t start = value.find(kKey);
  if (start == std::string::npos) return;
  const size_t from = start + sizeof kKey - 1;
  const size_t end = value.find('"', from);
  if (end == std::string::npos) return;
  part->Filename.SetMultiByte(1, value.data() + from, end - from);
}

// Gives a part whose headers ended its file. A name the host set in
// UploadFilename is used as it is; otherwise (none, or still the client's)
// the part gets a new temporary file that it owns: a name from the client
// never becomes a path.
void OpenPartFile(CWebRequestUploadPart* part, const CBstrString& clientName) {
  if (part->Filename.IsEmpty() || part->Filename == clientName) {
    part->Filename = MakeTempBodyFile();
    part->OwnsFile = !part->Filename.IsEmpty();
  }
  if (part->Filename.IsEmpty()) return;
  part->FileHandle = CreateFileW(part->Filename, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Content bytes count in End also when the part has no file to hold them.
void WriteContent(CWebRequestUploadPart* part, const char* data, uint32_t length) {
  if (length == 0) return;
  if (part->FileHandle != INVALID_HANDLE_VALUE) WriteFile(part->FileHandle, data, length, nullptr, nullptr);
  part->End += length;
}

}  // namespace

const char* CWebUser::FindBoundary(const char* data, const std::string& text, size_t length) {
  if (!data || text.empty()) return nullptr;
  return static_cast<const char*>(memmem(data, length, text.data(), text.size()));
}

uint32_t CWebUser::StreamMultipart(uint32_t limit, bool* stopped) {
  *stopped = false;
  CWebRequestUploads* uploads = Request->Uploads;
  const std::string boundary = uploads->Boundary.GetAnsi();
  const std::string delimiter = "\r\n" + boundary;
  const uint32_t generation = RequestGeneration;
  BodyAppender body(Request->Filename);
  uint32_t taken = 0;
  auto take = [&](uint32_t n) {
    ReceiveBuffer.Consume(n);
    taken += n;
  };

  for (;;) {
    uint32_t available = ReceiveBuffer.GetLength();
    if (limit != 0 && available > limit - taken) available = limit - taken;
    if (available == 0) return taken;
    // Every byte the body still owes is here: nothing waits for more.
    const bool last = limit != 0 && taken + available == limit;
    const char* data = ReceiveBuffer.GetData();

    if (uploads->StreamState == ReadPartBody) {
      CWebRequestUploadPart* part = uploads->Items.back();
      // A boundary right at the start of the content ends an empty part
      // (the line break before it ended the headers).
      if (part->End == 0 && BeginsWith(data, available, boundary)) {
        uploads->StreamState = SeekBoundary;
        continue;
      }
      if (const char* found = FindBoundary(data, delimiter, available)) {
        const auto content = static_cast<uint32_t>(found - data);
        WriteContent(part, data, content);
        // The boundary line stays for SeekBoundary; its line break goes.
        take(content + 2);
        uploads->StreamState = SeekBoundary;
        continue;
      }
      // The tail may be the start of a delimiter, unless the body ends here.
      const uint32_t held = last ? 0 : static_cast<uint32_t>(delimiter.size());
      if (available > held) {
        WriteContent(part, data, available - held);
        take(available - held);
      }
      if (!last) return taken;
      continue;
    }

    uint32_t length = 0, consumed = 0;
    const LineStatus status = NextLine(data, available, last, &length, &consumed);
    if (status == LineStatus::Wait) return taken;
    if (status == LineStatus::TooLong) {
      RefuseRequest(400, "Bad Request.");
      return taken;
    }

    if (uploads->StreamState == SeekBoundary) {
      if (BeginsWith(data, length, boundary)) {
        if (BeginsWith(data + boundary.size(), length - static_cast<uint32_t>(boundary.size()), "--")) {
          // The final boundary: the rest of the body goes to the body file,
          // and what follows the body stays for the next request.
          uploads->AutoParse = FALSE;
          body.Append(data + consumed, available - consumed);
          take(available);
          return taken;
        }
        if (uploads->Items.size() >= kMaxUploadParts || !uploads->AddPart()) {
          RefuseRequest(413, "Request Entity Too Large.");
          return taken;
        }
        uploads->StreamState = ReadPartHeaders;
        PartHeaderLines = 0;
        PartHeaderBytes = 0;
      }
      // Anything else before a boundary line is dropped.
      take(consumed);
      continue;
    }

    // ReadPartHeaders.
    CWebRequestUploadPart* part = uploads->Items.back();
    PartHeaderBytes += consumed;
    if (length > 0) ++PartHeaderLines;
    if (PartHeaderLines > static_cast<uint32_t>(CWebRequestUploadPart::kMaxHeaderLines) ||
        PartHeaderBytes > CWebRequestUploadPart::kMaxHeaderBytes) {
      RefuseRequest(400, "Bad Request.");
      return taken;
    }
    body.Append(data, length);
    body.Append("\r\n", 2);
    if (length > 0) {
      const std::string line(data, length);
      take(consumed);
      CWebHeader* header = part->Headers->ParseLineA(line.c_str());
      if (header && NameIs(header->Name, "content-disposition")) TakeClientFilename(part, header->Value);
      continue;
    }
    take(consumed);
    // The empty line: the part's content follows.
    uploads->CloseHandles();
    const CBstrString clientName = part->Filename;
    if (!NotifyHost(&CrynWebServerCom::NotifyUploadFilename)) {
      *stopped = true;
      return taken;
    }
    // The host answered or moved on meanwhile: the caller sees it.
    if (Closed || generation != RequestGeneration || Phase != ReadBody) return taken;
    OpenPartFile(part, clientName);
    uploads->StreamState = ReadPartBody;
    // A host that paused reading in the event gets the pause now.
    if (PauseReceive.load() > 0) return taken;
  }
}
