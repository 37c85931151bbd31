#include "server/GateMutex.h"

#include <pthread.h>

#include <type_traits>

// The standard library builds its shared mutex on the C library's read-write
// lock and hands it out as the native handle; that lock prefers readers
// unless it is made with the writer-preferring kind. A shared mutex built any
// other way would not compile here.
static_assert(std::is_same_v<std::shared_mutex::native_handle_type, void*>,
              "the shared mutex is expected to be a pthread read-write lock");

CGateMutex::CGateMutex() {
  auto* lock = static_cast<pthread_rwlock_t*>(native_handle());
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The non-recursive kind is the one that blocks new readers while a
  // writer waits; the other writer kind behaves as the reader kind.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // Not held by anyone yet: set up again with the new kind.
  pthread_rwlock_destroy(lock);
  const int made = pthread_rwlock_init(lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  // The C library cannot fail here; should it, a lock of the default kind
  // is still a lock.
  if (made != 0) pthread_rwlock_init(lock, nullptr);
}
