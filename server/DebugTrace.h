// Credential masking for the debug trace file.
//
// The trace holds the raw bytes of every connection. Before a block is
// written, the values of Authorization and Proxy-Authorization header lines
// and the session id after "RAZUVUZOZIZE=" in Cookie and Set-Cookie lines are
// replaced by as many asterisks. A connection's bytes arrive in blocks that
// may split a header anywhere, so the scanner keeps its state between blocks:
// one CDebugTraceMask per connection and direction.
#pragma once

#include <cstddef>
#include <cstdint>

class CDebugTraceMask {
 public:
  // Rewrites the bytes in place: every masked byte becomes '*'; all other
  // bytes, and the length, stay as they are.
  void Apply(char* data, size_t count);

  // Back to the start of a line, as for a new connection.
  void Reset();

  // Bytes of the connection went by unseen (no trace file was set). The next
  // block may then start inside a secret, so its first line is masked whole.
  void Missed() { missed_ = true; }

 private:
  enum class Mode : uint8_t {
    Name,       // reading a header name, up to its colon
    Secret,     // the value of an authorization line: masked to its end
    Cookie,     // a cookie line: looking for the session id marker
    SessionId,  // after the marker: masked up to ';', blank or line end
    Skip,       // any other line: nothing to mask until its end
  };
  enum class LineKind : uint8_t { Other, Secret, Cookie };

  void EndName();

  static constexpr size_t kMaxName = 20;  // longer than every name we look for

  Mode mode_ = Mode::Name;
  LineKind lastKind_ = LineKind::Other;  // kind of the last header, for folded lines
  uint8_t nameLength_ = 0;
  uint8_t markerMatched_ = 0;  // bytes of the session marker matched so far
  bool nameOverflow_ = false;
  bool missed_ = false;
  char name_[kMaxName];
};

