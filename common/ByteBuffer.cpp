#include "common/ByteBuffer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ComException.h"

namespace {

// The storage of every buffer that owns none yet: the empty text. Never
// written, so buffers on any thread may share it.
uint8_t g_NoStorage[1] = {0};

}  // namespace

CByteBuffer::CByteBuffer() : Capacity(1), Storage(g_NoStorage), ReadOffset(0), WriteOffset(0), Written(0) {}

CByteBuffer::~CByteBuffer() { Release(); }

bool CByteBuffer::HasStorage() const { return Storage != g_NoStorage; }

void CByteBuffer::Release() {
  if (!HasStorage()) return;
  OPENSSL_cleanse(Storage, Written);
  std::free(Storage);
  Storage = g_NoStorage;
  Capacity = 1;
  Written = 0;
}

void CByteBuffer::Clear() {
  ReadOffset = 0;
  WriteOffset = 0;
  if (HasStorage()) Storage[0] = 0;
}

bool CByteBuffer::Consume(uint32_t n) {
  if (n > GetLength()) return false;
  ReadOffset += n;
  return true;
}

void CByteBuffer::Reallocate(uint64_t capacity) {
  auto* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (!fresh) ThrowOutOfMemory();
  const uint32_t length = GetLength();
  std::memcpy(fresh, Storage + ReadOffset, length);
  fresh[length] = 0;
  Release();
  Storage = fresh;
  Capacity = static_cast<uint32_t>(capacity);
  ReadOffset = 0;
  WriteOffset = length;
  Written = length + 1;
}

// Compacts in place when more than half the storage is consumed and that
// makes enough room; otherwise moves to a new storage of at least twice the
// size (exactly the size needed when `exact`).
void CByteBuffer::MakeRoom(uint32_t room, bool exact) {
  if (static_cast<uint64_t>(WriteOffset) + room < Capacity) return;
  const uint32_t length = GetLength();
  const uint64_t needed = static_cast<uint64_t>(length) + room + 1;
  if (ReadOffset > Capacity / 2 && needed <= Capacity) {
    std::memmove(Storage, Storage + ReadOffset, length);
    WriteOffset = length;
    ReadOffset = 0;
    Storage[WriteOffset] = 0;
    return;
  }
  if (needed > UINT32_MAX) ThrowOutOfMemory();
  // A buffer without storage grows as one that was given the initial size.
  const uint64_t current = HasStorage() ? Capacity : kInitialCapacity;
  uint64_t grown = !HasStorage() && needed <= current ? current : exact ? needed : current * 2;
  if (grown < needed) grown = needed;
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  try {
    Reallocate(grown);
  } catch (const CComException&) {
    // The doubled size may be what fails; the size needed may still fit.
    if (grown == needed) throw;
    Reallocate(needed);
  }
}

void CByteBuffer::Reserve(size_t n) {
  if (n >= UINT32_MAX) ThrowOutOfMemory();
  MakeRoom(static_cast<uint32_t>(n + 1), true);
}

void CByteBuffer::Append(const void* data, size_t n) {
  if (n >= UINT32_MAX) ThrowOutOfMemory();
  // Nothing to add: a buffer without storage stays so.
  if (n == 0 && !HasStorage()) return;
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
  MakeRoom(static_cast<uint32_t>(n + 1), false);
  if (n > 0) std::memcpy(Storage + WriteOffset, src, n);
  WriteOffset += static_cast<uint32_t>(n);
  Storage[WriteOffset] = 0;
  if (WriteOffset >= Written) Written = WriteOffset + 1;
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
