#include "objects/BodyFile.h"

#include <climits>
#include <memory>
#include <string>

#include "objects/NameFolding.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"

namespace {

constexpr unsigned kReadPiece = 32768;
constexpr DWORD kTempFolderLimit = 1024;

}  // namespace

CBstrString MakeTempBodyFile() {
  char folder[kTempFolderLimit + 1];
  const DWORD n = GetTempPathA(kTempFolderLimit, folder);
  if (n == 0 || n >= kTempFolderLimit) return {};
  std::unique_ptr<char[]> name(new char[MAX_PATH]);
  if (GetTempFileNameA(folder, "RYNW", 0, name.get()) == 0) return {};
  return CBstrString(name.get());
}

void ReadBodyFile(CBstrString& name, CByteBuffer& out) {
  if (name.IsEmpty()) return;
  const int fd = _open(name.ToAnsi(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return;
  std::unique_ptr<char[]> piece(new char[kReadPiece]);
  for (;;) {
    const int n = _read(fd, piece.get(), kReadPiece);
    if (n <= 0) break;
    out.Append(piece.get(), static_cast<size_t>(n));
  }
  _close(fd);
}

bool WriteBodyFile(CBstrString& name, BSTR text) {
  const int fd = _open(name.ToAnsi(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  const UINT length = SysStringLen(text);
  const std::string bytes = EncodeText(CP_ACP, text, length);
  // A text that gives no bytes could not be converted.
  bool written = length == 0 || (!bytes.empty() && bytes.size() <= INT_MAX &&
                                 _write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                     static_cast<int>(bytes.size()));
  if (_close(fd) != 0) written = false;
  return written;
}
