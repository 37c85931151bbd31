#include "common/ByteBuffer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ComException.h"

namespace {

// Zeroing that the compiler may not drop: buffers carry passwords and keys.
void Wipe(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

CByteBuffer::CByteBuffer() : Capacity(kInitialCapacity), Storage(nullptr), ReadOffset(0), WriteOffset(0) {
  Storage = static_cast<uint8_t*>(std::malloc(Capacity));
  if (!Storage) ThrowOutOfMemory();
  Storage[0] = 0;
}

CByteBuffer::~CByteBuffer() {
  Wipe(Storage, Capacity);
  std::free(Storage);
}

void CByteBuffer::Clear() {
  ReadOffset = 0;
  WriteOffset = 0;
  Storage[0] = 0;
}

bool CByteBuffer::Consume(uint32_t n) {
  if (n > GetLength()) return false;
  ReadOffset += n;
  return true;
}

// Ensures WriteOffset + room < Capacity: compacts when more than half is
// consumed, otherwise grows by room + 32768 (so at most one growth).
void CByteBuffer::MakeRoom(uint32_t room) {
  while (static_cast<uint64_t>(WriteOffset) + room >= Capacity) {
    if (ReadOffset > Capacity / 2) {
      std::memmove(Storage, Storage + ReadOffset, WriteOffset - ReadOffset);
      WriteOffset -= ReadOffset;
      ReadOffset = 0;
      continue;
    }
    const uint64_t grown = static_cast<uint64_t>(Capacity) + room + kGrowthSlack;
    if (grown > UINT32_MAX) ThrowOutOfMemory();
    auto* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(grown)));
    if (!fresh) ThrowOutOfMemory();
    std::memcpy(fresh, Storage, Capacity);
    Wipe(Storage, Capacity);
    std::free(Storage);
    Storage = fresh;
    Capacity = static_cast<uint32_t>(grown);
  }
}

void CByteBuffer::Append(const void* data, size_t n) {
  if (n >= UINT32_MAX) ThrowOutOfMemory();
  const auto* src = static_cast<const uint8_t*>(data);
  // Bytes taken from this buffer's own storage could move under us.
  std::vector<uint8_t> alias;
  if (n > 0 && src >= Storage && src < Storage + Capacity) {
    alias.assign(src, src + n);
    src = alias.data();
  }
  if (ReadOffset == WriteOffset) {
    ReadOffset = 0;
    WriteOffset = 0;
  }
  MakeRoom(static_cast<uint32_t>(n + 1));
  if (n > 0) std::memcpy(Storage + WriteOffset, src, n);
  WriteOffset += static_cast<uint32_t>(n);
  Storage[WriteOffset] = 0;
}

void CByteBuffer::AppendString(const char* text) {
  if (text) Append(text, std::strlen(text));
}

char* CByteBuffer::ReadLine() {
  const uint32_t unread = GetLength();
  if (unread == 0) return nullptr;
  uint8_t* line = Storage + ReadOffset;
  const void* lf = std::memchr(line, '\n', unread);
  if (!lf) return nullptr;
  const uint32_t i = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - line);
  ReadOffset += i + 1;
  line[(i > 0 && line[i - 1] == '\r') ? i - 1 : i] = 0;
  return reinterpret_cast<char*>(line);
}
