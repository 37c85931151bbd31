#include "server/DebugTrace.h"

#include <cstring>

#include "common/AsciiCase.h"

namespace {

constexpr char kSessionMarker[] = "RAZUVUZOZIZE=";
constexpr size_t kSessionMarkerLength = sizeof(kSessionMarker) - 1;

bool NameIs(const char* name, size_t length, const char* wanted) {
  return EqualsLowerAscii(name, length, wanted, std::strlen(wanted));
}

}  // namespace

void CDebugTraceMask::Reset() { *this = CDebugTraceMask(); }

void CDebugTraceMask::EndName() {
  size_t length = nameLength_;
  while (length && (name_[length - 1] == ' ' || name_[length - 1] == '\t')) --length;
  LineKind kind = LineKind::Other;
  if (!nameOverflow_) {
    if (NameIs(name_, length, "authorization") || NameIs(name_, length, "proxy-authorization")) {
      kind = LineKind::Secret;
    } else if (NameIs(name_, length, "cookie") || NameIs(name_, length, "set-cookie")) {
      kind = LineKind::Cookie;
    }
  }
  lastKind_ = kind;
  markerMatched_ = 0;
  mode_ = kind == LineKind::Secret ? Mode::Secret : kind == LineKind::Cookie ? Mode::Cookie : Mode::Skip;
}

void CDebugTraceMask::Apply(char* data, size_t count) {
  if (missed_ && count > 0) {
    // Where the unseen bytes left off is unknown: treat the rest of the line,
    // and a folded line after it, as a secret.
    missed_ = false;
    mode_ = Mode::Secret;
    lastKind_ = LineKind::Secret;
    nameLength_ = 0;
    nameOverflow_ = false;
    markerMatched_ = 0;
  }
  for (size_t i = 0; i < count; ++i) {
    const char c = data[i];
    if (c == '\n') {
      // Every line ends here, whatever it was; the kind of the last header
      // stays for a folded continuation line.
      mode_ = Mode::Name;
      nameLength_ = 0;
      nameOverflow_ = false;
      markerMatched_ = 0;
      continue;
    }
    switch (mode_) {
      case Mode::Name:
        if (nameLength_ == 0 && !nameOverflow_ && (c == ' ' || c == '\t') && lastKind_ != LineKind::Other) {
          // A folded line continues the previous header's value.
          mode_ = lastKind_ == LineKind::Secret ? Mode::Secret : Mode::Cookie;
          markerMatched_ = 0;
          if (mode_ == Mode::Secret) data[i] = '*';
          break;
        }
        if (nameLength_ == 0 && !nameOverflow_) lastKind_ = LineKind::Other;
        if (c == ':') {
          EndName();
        } else if (nameLength_ < kMaxName) {
          name_[nameLength_++] = c;
        } else if (c != ' ' && c != '\t') {  // blanks past the limit can only trail; EndName drops them
          nameOverflow_ = true;
          mode_ = Mode::Skip;
        }
        break;
      case Mode::Secret:
        // A lone CR reveals nothing; keeping it leaves the line ends intact.
        if (c != '\r') data[i] = '*';
        break;
      case Mode::Cookie:
        if (c == kSessionMarker[markerMatched_]) {
          if (++markerMatched_ == kSessionMarkerLength) {
            mode_ = Mode::SessionId;
            markerMatched_ = 0;
          }
        } else {
          // The marker's first letter occurs nowhere else in it, so a
          // mismatch can only restart at this byte.
          markerMatched_ = c == kSessionMarker[0] ? 1 : 0;
        }
        break;
      case Mode::SessionId:
        if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
          mode_ = Mode::Cookie;  // a later marker in the same line is masked too
        } else {
          data[i] = '*';
        }
        break;
      case Mode::Skip:
        break;
    }
  }
}

