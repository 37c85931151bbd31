// CGateMutex: a shared lock that prefers its writer. Once a thread waits to
// take it exclusively, no new shared hold is granted until that thread has
// had it, so a steady stream of short shared holds on many threads (the
// connection threads, one per message) cannot keep the writer (the server's
// destruction) out for as long as the stream lasts.
//
// It is a std::shared_mutex whose lock is made writer-preferring, so holds
// written as std::shared_lock<std::shared_mutex> or std::unique_lock keep
// working as they are. Shared holds must not nest on one thread: the inner
// request would wait behind a waiting writer that waits for the outer hold.
#pragma once

#include <shared_mutex>

class CGateMutex : public std::shared_mutex {
 public:
  CGateMutex();
  CGateMutex(const CGateMutex&) = delete;
  CGateMutex& operator=(const CGateMutex&) = delete;
};
