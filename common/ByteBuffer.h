// CByteBuffer: a growable byte queue. Bytes are appended at the end and
// consumed from the front; a 0 byte always follows the stored bytes, so the
// unread bytes can be read as a NUL-terminated text. Used by one thread at a
// time; never copied.
//
// Storage is allocated at the first append (a new or never-filled buffer
// owns none and reads as the empty text) and grows geometrically (at least
// doubling), so appending n bytes in any number of pieces costs O(n) copying
// in all. Storage that is given up is wiped first, as far as bytes were ever
// written into it: buffers carry passwords and keys.
//
// Growth that cannot be met (no memory, or a size beyond 32 bits) throws
// CComException carrying E_OUTOFMEMORY; the buffer is left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

class CByteBuffer {
 public:
  static constexpr uint32_t kInitialCapacity = 4096;

  CByteBuffer();
  ~CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // Empties the buffer; storage is kept and GetData() is the empty text.
  void Clear();
  uint32_t GetLength() const { return WriteOffset - ReadOffset; }
  // First unread byte; valid until the next Append/AppendString/Reserve.
  char* GetData() const { return reinterpret_cast<char*>(Storage + ReadOffset); }
  // Consumes n bytes if that many are unread; otherwise changes nothing.
  bool Consume(uint32_t n);
  void Append(const void* data, size_t n);
  void AppendString(const char* text);
  // Makes room for n more bytes in one step, sized exactly, so that
  // appending them moves nothing (for a reader that knows its total).
  void Reserve(size_t n);
  // Takes the next LF-terminated line out of the buffer in place (one CR
  // before the LF is dropped) and returns it NUL-terminated, or NULL when no
  // complete line is there. The line stays valid until the next Append.
  char* ReadLine();

  // Whether the buffer owns storage yet (it does from its first append).
  bool HasStorage() const;
  // How many bytes at the front of the storage were ever written, and so
  // are wiped when the storage is given up.
  uint32_t WrittenLength() const { return Written; }

  // Invariant: ReadOffset <= WriteOffset < Capacity, Storage[WriteOffset] == 0.
  // Without storage of its own, Storage is a shared zero byte (Capacity 1)
  // that is never written.
  uint32_t Capacity;
  uint8_t* Storage;
  uint32_t ReadOffset;
  uint32_t WriteOffset;

 private:
  // Ensures WriteOffset + room < Capacity.
  void MakeRoom(uint32_t room, bool exact);
  // Moves the unread bytes to the front of a new storage of `capacity` bytes.
  void Reallocate(uint64_t capacity);
  // Wipes and frees the storage, if the buffer owns one.
  void Release();

  // High-water mark of the bytes written into Storage: WriteOffset < Written
  // whenever the buffer owns storage.
  uint32_t Written;
};
