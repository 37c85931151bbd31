#include "objects/WebRequestUploadPart.h"

#include <cstring>
#include <memory>

#include "common/ByteBuffer.h"
#include "common/ComGuard.h"
#include "common/ErrorTable.h"
#include "common/Properties.h"
#include "frame/ClassTable.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequestUploads.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"

RYN_OBJECT_ENTRY(kRowWebRequestUploadPart, CWebRequestUploadPart);

namespace {

constexpr unsigned kReadPiece = 32768;

// Reads the bytes from begin to end of a file back in pieces.
class ContentReader {
 public:
  ContentReader() : piece_(new char[kReadPiece]) {}
  ~ContentReader() {
    if (fd_ >= 0) _close(fd_);
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // False when the file cannot be opened or positioned at begin.
  bool Open(CBstrString& name, int64_t begin, int64_t end) {
    fd_ = _open(name.ToAnsi(), _O_RDONLY | _O_BINARY);
    if (fd_ < 0) return false;
    const int64_t size = _lseeki64(fd_, 0, SEEK_END);
    if (begin < 0 || size < 0 || _lseeki64(fd_, begin, SEEK_SET) != begin) return false;
    remaining_ = end > begin ? end - begin : 0;
    // What the file holds from begin on, for sizing the caller's buffer.
    fileLeft_ = size > begin ? size - begin : 0;
    return true;
  }
  // The next piece (in Data()): its length, 0 when the content is used up,
  // -1 on a read error or when the file ends before the content does.
  int Next() {
    if (remaining_ <= 0) return 0;
    const unsigned want = remaining_ < kReadPiece ? static_cast<unsigned>(remaining_) : kReadPiece;
    const int n = _read(fd_, piece_.get(), want);
    if (n <= 0) return -1;
    remaining_ -= n;
    return n;
  }
  const char* Data() const { return piece_.get(); }
  // Bytes of the content that the file held when it was opened.
  int64_t Available() const { return remaining_ < fileLeft_ ? remaining_ : fileLeft_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  int64_t remaining_ = 0;
  int64_t fileLeft_ = 0;
  std::unique_ptr<char[]> piece_;
};

}  // namespace

HRESULT CWebRequestUploadPart::FinalConstruct() { return ryn::CreateObject(&Headers); }

CWebRequestUploadPart::~CWebRequestUploadPart() {
  if (FileHandle != INVALID_HANDLE_VALUE) CloseHandle(FileHandle);
  // Only a file made for this part; never the request's body file.
  if (OwnsFile && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
  if (Headers) Headers->ReleaseObject();
}

bool CWebRequestUploadPart::HasContent() const { return Parent && Parent->Request && !Filename.IsEmpty(); }

void CWebRequestUploadPart::AddHeaderLine(const char* line) {
  if (HeadersCut || !line) return;
  const size_t length = std::strlen(line);
  if (HeaderLines >= kMaxHeaderLines || length > kMaxHeaderBytes - HeaderBytes) {
    HeadersCut = true;
    return;
  }
  // A line without ": " makes no header and costs nothing.
  if (!Headers->ParseLineA(line)) return;
  ++HeaderLines;
  HeaderBytes += length;
}

HRESULT CWebRequestUploadPart::get_Headers(IWebHeaders** pVal) {
  if (!pVal) return S_OK;
  Headers->AddRefObject();
  *pVal = Headers;
  return S_OK;
}

HRESULT CWebRequestUploadPart::get_Begin(LONG* pVal) {
  if (pVal) *pVal = static_cast<LONG>(static_cast<uint32_t>(Begin));
  return S_OK;
}

HRESULT CWebRequestUploadPart::get_End(LONG* pVal) {
  if (pVal) *pVal = static_cast<LONG>(static_cast<uint32_t>(End));
  return S_OK;
}

HRESULT CWebRequestUploadPart::get_Body(BSTR* pVal) {
  if (!pVal) return S_OK;
  return ComGuard([&] {
    CByteBuffer bytes;
    if (HasContent()) {
      ContentReader in;
      if (in.Open(Filename, Begin, End)) {
        // The content's length is known: the buffer grows once.
        bytes.Reserve(static_cast<size_t>(in.Available()));
        for (int n; (n = in.Next()) > 0;) bytes.Append(in.Data(), static_cast<size_t>(n));
      }
    }
    CBstrString body;
    body.SetMultiByte(0, bytes.GetData(), bytes.GetLength());
    *pVal = body.Detach();
    return S_OK;
  });
}

HRESULT CWebRequestUploadPart::Save(BSTR target) {
  return ComGuard([&] {
    if (!HasContent()) return S_OK;
    auto fail = [] { return ryn::ReportError(CLSID_WebRequestUploadPart, 30002); };
    // Content that cannot be read is a failed copy too; no target is made.
    ContentReader in;
    if (!in.Open(Filename, Begin, End)) return fail();
    // Creating the target truncates it: never the file the content is in.
    if (target && IsSameFileW(in.Fd(), target)) return fail();
    HANDLE out = CreateFileW(target ? target : u"", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return fail();
    bool copied = true;
    for (;;) {
      const int n = in.Next();
      if (n == 0) break;
      DWORD written = 0;
      if (n < 0 || !WriteFile(out, in.Data(), static_cast<DWORD>(n), &written, nullptr)) {
        copied = false;
        break;
      }
    }
    CloseHandle(out);
    return copied ? S_OK : fail();
  });
}

HRESULT CWebRequestUploadPart::get_Filename(BSTR* pVal) { return GetTextProperty(Filename, pVal); }

HRESULT CWebRequestUploadPart::put_Filename(BSTR newVal) {
  return ComGuard([&] {
    CBstrString name(static_cast<const OLECHAR*>(newVal));
    if (name == Filename) return S_OK;
    if (OwnsFile && !Filename.IsEmpty()) DeleteFileA(Filename.ToAnsi());
    OwnsFile = FALSE;
    Filename = std::move(name);
    return S_OK;
  });
}
