// Internal: the per-thread message queue as the socket layer sees it.
#pragma once

#include "kernel.h"

#include <memory>

namespace ryn::plat {

class ThreadQueue;

// Destroys the calling thread's windows and timers and retires its queue.
// Runs when a thread ends (the layer's own threads call it before their
// handle is signalled; other threads at thread exit).
void EndThreadMessaging();

// The queue of the thread that owns a live window, or null.
std::shared_ptr<ThreadQueue> WindowOwnerQueue(HWND window);
// The epoll descriptor of a queue; readiness registered there with a
// non-zero 64-bit key is reported to NetOnReady on the owner thread.
int QueueEpollFd(const ThreadQueue& queue);
DWORD QueueThreadId(const ThreadQueue& queue);

// Implemented by the socket layer: readiness `events` (EPOLL* bits) for the
// socket registered with `key`, called on the thread that owns the epoll.
void NetOnReady(uint64_t key, uint32_t events);

}  // namespace ryn::plat
