// CByteBuffer driven by a program in the input and checked against a plain
// string after every step: the unread bytes, the zero after them, and the
// lines ReadLine takes out.
#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzTarget.h"
#include "common/ByteBuffer.h"

namespace {

// Reads the program: each step is an opcode byte and its operands.
struct Program {
  const uint8_t* p;
  const uint8_t* end;
  bool Done() const { return p >= end; }
  uint8_t Byte() { return p < end ? *p++ : 0; }
  size_t Take(size_t n, const uint8_t** bytes) {
    n = std::min(n, static_cast<size_t>(end - p));
    *bytes = p;
    p += n;
    return n;
  }
};

// Large contents are compared in full only at the end, to keep the steps fast.
void CheckSame(const CByteBuffer& buffer, const std::string& model, bool full) {
  FUZZ_CHECK(buffer.GetLength() == model.size());
  if (full || model.size() <= 8192) FUZZ_CHECK(std::memcmp(buffer.GetData(), model.data(), model.size()) == 0);
  FUZZ_CHECK(buffer.GetData()[model.size()] == 0);
  FUZZ_CHECK(buffer.ReadOffset <= buffer.WriteOffset && buffer.WriteOffset < buffer.Capacity);
}

}  // namespace

RYN_FUZZ_TARGET(byte_buffer) {
  CByteBuffer buffer;
  std::string model;  // the unread bytes
  Program program{data, data + size};
  while (!program.Done()) {
    const uint8_t op = program.Byte();
    switch (op % 8) {
      case 0:
      case 1: {  // append the next n input bytes
        const uint8_t* bytes;
        const size_t n = program.Take(program.Byte(), &bytes);
        buffer.Append(bytes, n);
        model.append(reinterpret_cast<const char*>(bytes), n);
        break;
      }
      case 2: {  // append a large block, to grow and compact the storage
        if (model.size() > (1u << 17)) break;
        const size_t n = (program.Byte() + 1u) * 97u;
        const std::string block(n, static_cast<char>(op));
        buffer.Append(block.data(), block.size());
        model += block;
        break;
      }
      case 3: {  // append a piece of the buffer's own unread bytes
        if (model.empty()) break;
        const size_t from = program.Byte() % model.size();
        const size_t n = std::min<size_t>(program.Byte(), model.size() - from);
        buffer.Append(buffer.GetData() + from, n);
        model += model.substr(from, n);
        break;
      }
      case 4:
      case 5: {  // read a line
        char* line = buffer.ReadLine();
        const size_t lf = model.find('\n');
        if (lf == std::string::npos) {
          FUZZ_CHECK(line == nullptr);
          break;
        }
        FUZZ_CHECK(line != nullptr);
        size_t length = lf;
        if (length > 0 && model[length - 1] == '\r') --length;
        FUZZ_CHECK(std::memcmp(line, model.data(), length) == 0 && line[length] == 0);
        model.erase(0, lf + 1);
        break;
      }
      case 6: {  // consume n bytes, all or nothing (steps large enough to compact)
        const uint32_t n = program.Byte() * 33u;
        const bool taken = buffer.Consume(n);
        FUZZ_CHECK(taken == (n <= model.size()));
        if (taken) model.erase(0, n);
        break;
      }
      case 7:
        if (program.Byte() < 16) {
          buffer.Clear();
          model.clear();
        } else {
          const std::string text(reinterpret_cast<const char*>(program.p),
                                 strnlen(reinterpret_cast<const char*>(program.p),
                                         static_cast<size_t>(program.end - program.p)));
          // AppendString reads up to a zero byte: only when the input holds one.
          if (text.size() < static_cast<size_t>(program.end - program.p)) {
            buffer.AppendString(reinterpret_cast<const char*>(program.p));
            model += text;
            program.p += text.size() + 1;
          }
        }
        break;
    }
    CheckSame(buffer, model, false);
  }
  CheckSame(buffer, model, true);
  return 0;
}
