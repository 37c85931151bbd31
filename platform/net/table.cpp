// The socket table: slots in chunks that never move, handed out oldest-freed
// first so that a slot's generation advances slowly, and the use count that
// keeps a descriptor open while a call runs on it. Locking as sockets.h
// states it.
#include "sockets.h"

#include <unistd.h>

#include <atomic>
#include <deque>

namespace ryn::plat {
namespace {

constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 1024;  // about a million sockets

struct Chunk {
  Slot slots[kChunkSize];
};

struct SocketTable {
  std::mutex lock;
  std::atomic<Chunk*> chunks[kMaxChunks] = {};
  uint32_t used = 0;              // slots ever handed out
  std::deque<uint32_t> freeList;  // oldest freed first: spreads reuse
};

SocketTable& Table() {
  static SocketTable* t = new SocketTable;  // never destroyed
  return *t;
}

SOCKET MakeHandle(uint32_t index, uint32_t gen) {
  return (static_cast<SOCKET>(gen) << 32) | static_cast<SOCKET>(index + 1);
}

uint32_t IndexOf(SOCKET s) { return static_cast<uint32_t>((s & 0xFFFFFFFFu) - 1); }

bool Current(const Slot* slot, SOCKET s) { return slot->open && slot->gen == static_cast<uint32_t>(s >> 32); }

Slot* SlotAt(uint32_t index) {
  uint32_t c = index >> kChunkBits;
  if (c >= kMaxChunks) return nullptr;
  Chunk* chunk = Table().chunks[c].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[index & (kChunkSize - 1)] : nullptr;
}

void FreeIndexLocked(Slot* slot, uint32_t index) {
  ::close(slot->fd);
  slot->fd = -1;
  slot->closing = false;
  auto& t = Table();
  std::lock_guard g(t.lock);
  t.freeList.push_back(index);
}

}  // namespace

void Slot::ResetState() {
  family = 0;
  listening = connected = connecting = sendShut = nonBlocking = false;
  target.reset();
  message = 0;
  events = 0;
  queue.reset();
  readReady = peerClosed = false;
  readEnabled = acceptEnabled = true;
  writeArmed = closeDone = false;
  readEpoch = writeEpoch = 0;
  hardError = 0;
}

SOCKET Allocate(int fd, int family) {
  auto& t = Table();
  uint32_t index;
  {
    std::lock_guard g(t.lock);
    if (!t.freeList.empty()) {
      index = t.freeList.front();
      t.freeList.pop_front();
    } else {
      if (t.used >= kChunkSize * kMaxChunks) return INVALID_SOCKET;
      index = t.used++;
      uint32_t c = index >> kChunkBits;
      if (!t.chunks[c].load(std::memory_order_relaxed)) t.chunks[c].store(new Chunk, std::memory_order_release);
    }
  }
  Slot* slot = SlotAt(index);
  std::lock_guard g(slot->lock);
  slot->ResetState();
  slot->fd = fd;
  slot->family = family;
  slot->open = true;
  return MakeHandle(index, slot->gen);
}

Slot* LockedSlot(SOCKET s, std::unique_lock<std::mutex>& guard) {
  if ((s & 0xFFFFFFFFu) == 0) return nullptr;
  Slot* slot = SlotAt(IndexOf(s));
  if (!slot) return nullptr;
  guard = std::unique_lock(slot->lock);
  if (!Current(slot, s)) {
    guard.unlock();
    return nullptr;
  }
  return slot;
}

void CloseSlotLocked(Slot* slot, SOCKET s) {
  slot->open = false;
  ++slot->gen;
  if (slot->gen == 0) slot->gen = 1;
  Deselect(slot);
  if (slot->users == 0) {
    FreeIndexLocked(slot, IndexOf(s));
  } else {
    // Wake calls blocked on it; the last one closes the descriptor.
    slot->closing = true;
    ::shutdown(slot->fd, SHUT_RDWR);
  }
}

Use::Use(SOCKET s) : handle_(s) {
  std::unique_lock<std::mutex> g;
  slot_ = LockedSlot(s, g);
  if (slot_) {
    ++slot_->users;
    fd = slot_->fd;
    readEpoch = slot_->readEpoch;
    writeEpoch = slot_->writeEpoch;
    hardError = slot_->hardError;
  }
}

Use::~Use() {
  if (!slot_) return;
  std::lock_guard g(slot_->lock);
  if (--slot_->users == 0 && slot_->closing) FreeIndexLocked(slot_, IndexOf(handle_));
}

bool Use::LockCurrent(std::unique_lock<std::mutex>& g) {
  g = std::unique_lock(slot_->lock);
  if (!Current(slot_, handle_)) {
    g.unlock();
    return false;
  }
  return true;
}

int Fail(int wsaError) {
  SetLastError(static_cast<DWORD>(wsaError));
  return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(ws::WSAErrorFromErrno(err)); }

}  // namespace ryn::plat
