#include "objects/BodyFile.h"

#include <climits>
#include <memory>
#include <string>

#include "objects/NameFolding.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"

namespace {

constexpr unsigned kReadPiece = 256u * 1024;
constexpr DWORD kTempFolderLimit = 1024;

// A descriptor that is closed on every way out, exceptions included.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) _close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now; false when the close reports an error (a write that failed late).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || _close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

CBstrString MakeTempBodyFile() {
  char folder[kTempFolderLimit + 1];
  const DWORD n = GetTempPathA(kTempFolderLimit, folder);
  if (n == 0 || n >= kTempFolderLimit) return {};
  std::unique_ptr<char[]> name(new char[MAX_PATH]);
  if (GetTempFileNameA(folder, "RYNW", 0, name.get()) == 0) return {};
  return CBstrString(name.get());
}

void ReadBodyFile(CBstrString& name, CByteBuffer& out, size_t slack) {
  if (name.IsEmpty()) return;
  FileDescriptor file(_open(name.ToAnsi(), _O_RDONLY | _O_BINARY));
  if (file.Get() < 0) return;
  // The whole file goes into the buffer: room for all of it at once. A file
  // that grows meanwhile is still read to its end.
  const LONGLONG size = _lseeki64(file.Get(), 0, SEEK_END);
  if (size < 0 || _lseeki64(file.Get(), 0, SEEK_SET) != 0) return;
  if (size > 0 || slack > 0) out.Reserve(static_cast<size_t>(size) + slack);
  std::unique_ptr<char[]> piece(new char[kReadPiece]);
  for (;;) {
    const int n = _read(file.Get(), piece.get(), kReadPiece);
    if (n <= 0) break;
    out.Append(piece.get(), static_cast<size_t>(n));
  }
}

bool WriteBodyFile(CBstrString& name, BSTR text) {
  // Converted first: a text that cannot be converted leaves the file as it was.
  const UINT length = SysStringLen(text);
  const std::string bytes = EncodeText(CP_ACP, text, length);
  // A text that gives no bytes could not be converted.
  if (length > 0 && (bytes.empty() || bytes.size() > INT_MAX)) return false;
  FileDescriptor file(_open(name.ToAnsi(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
  if (file.Get() < 0) return false;
  bool written = bytes.empty() || _write(file.Get(), bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                      static_cast<int>(bytes.size());
  if (!file.Close()) written = false;
  return written;
}
