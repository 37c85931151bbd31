// Window classes, the window table and the calls on windows, posting
// included.
//
// The table is split into shards by handle, each with its own lock, so posts
// to different windows do not meet on one lock; a shard's lock is held only
// for the map operation itself, never together with another lock (see
// messaging.h). Handles come from a 64-bit counter and are never reused.
#include "messaging.h"

#include <unistd.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ryn::plat {

namespace {

constexpr size_t kShards = 64;

struct alignas(64) WindowShard {
  std::shared_mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<Window>> map;
};

std::atomic<uint64_t> g_nextWindowId{0x10002};  // even numbers: never 0, -1 or HWND_MESSAGE

WindowShard& ShardOf(uint64_t id) {
  static WindowShard* shards = new WindowShard[kShards];  // never destroyed: threads outlive statics
  return shards[(id >> 1) % kShards];
}

void Unlist(uint64_t id) {
  WindowShard& s = ShardOf(id);
  std::unique_lock g(s.lock);
  s.map.erase(id);
}

struct ClassTable {
  std::mutex lock;
  std::map<std::string, WNDPROC> map;  // names folded to lower case
  ATOM next = 0xC000;
};

ClassTable& Classes() {
  static ClassTable* t = new ClassTable;
  return *t;
}

std::string FoldName(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

void RetireWindow(Window& w) {
  w.alive.store(false);
  Unlist(w.id);
  w.owner->RemoveWindow(w);
}

}  // namespace

std::shared_ptr<Window> FindWindow(HWND window) {
  const uint64_t id = IdOf(window);
  WindowShard& s = ShardOf(id);
  std::shared_lock g(s.lock);
  auto it = s.map.find(id);
  if (it == s.map.end() || !it->second->alive.load(std::memory_order_relaxed)) return nullptr;
  return it->second;
}

bool PostToWindow(std::shared_ptr<Window> window, UINT message, WPARAM wParam, LPARAM lParam) {
  ThreadQueue* q = window->owner.get();
  Entry e;
  e.msg = MSG{HandleOf(window->id), message, wParam, lParam, 0, {0, 0}};
  e.window = std::move(window);
  return q->Push(std::move(e));
}

void EndThreadMessaging() {
  std::shared_ptr<ThreadQueue> q = DetachCurrentQueue();
  if (!q) return;
  std::vector<std::shared_ptr<Window>> windows;
  std::deque<Entry> entries;
  q->Close(&windows, &entries);
  for (auto& w : windows) {
    w->alive.store(false);
    Unlist(w->id);
  }
  q->timers.Clear();
  q->lastTaken.reset();
}

}  // namespace ryn::plat

using namespace ryn::plat;

extern "C" {

RYNPLAT_API ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& c = Classes();
  std::lock_guard g(c.lock);
  auto [it, inserted] = c.map.emplace(FoldName(wc->lpszClassName), wc->lpfnWndProc);
  if (!inserted) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return c.next++;
}

RYNPLAT_API HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                        HINSTANCE, LPVOID) {
  WNDPROC proc = nullptr;
  {
    auto& c = Classes();
    std::lock_guard g(c.lock);
    auto it = c.map.find(FoldName(className));
    if (it != c.map.end()) proc = it->second;
  }
  if (!proc) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const std::shared_ptr<ThreadQueue>& q = CurrentQueueRef();
  if (!q) return nullptr;  // no descriptor for the queue: the last error says why
  const uint64_t id = g_nextWindowId.fetch_add(2, std::memory_order_relaxed);
  auto w = std::make_shared<Window>(id, q, q->ThreadId(), proc);
  {
    WindowShard& s = ShardOf(id);
    std::unique_lock g(s.lock);
    s.map.emplace(id, w);
  }
  q->AddWindow(w);
  return HandleOf(id);
}

RYNPLAT_API BOOL WINAPI DestroyWindow(HWND window) {
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->destroying.exchange(true)) return TRUE;  // already on its way (destroyed from its own WM_DESTROY)
  if (w->ownerThread == GetCurrentThreadId()) {
    WNDPROC proc = w->proc.load();
    proc(window, WM_DESTROY, 0, 0);
    proc(window, WM_NCDESTROY, 0, 0);
  }
  RetireWindow(*w);
  return TRUE;
}

RYNPLAT_API BOOL WINAPI IsWindow(HWND window) { return FindWindow(window) ? TRUE : FALSE; }

RYNPLAT_API DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = static_cast<DWORD>(::getpid());
  return w->ownerThread;
}

RYNPLAT_API LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  SetLastError(0);
  switch (index) {
    case GWLP_USERDATA:
      return w->userData.exchange(value);
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

RYNPLAT_API LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) {
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA:
      return w->userData.load();
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc.load());
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

RYNPLAT_API LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

RYNPLAT_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == nullptr) {
    ThreadQueue* q = CurrentQueue();
    if (!q) return FALSE;
    Entry e;
    e.msg = MSG{nullptr, message, wParam, lParam, 0, {0, 0}};
    return q->Push(std::move(e)) ? TRUE : FALSE;
  }
  std::shared_ptr<Window> w = FindWindow(window);
  if (!w || !PostToWindow(std::move(w), message, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

RYNPLAT_API void WINAPI PostQuitMessage(int exitCode) {
  // The owner's own request: no other thread reads it, and the owner looks
  // at it before it next sleeps.
  ThreadQueue* q = CurrentQueue();
  if (!q) return;
  q->quitPending = true;
  q->quitCode = exitCode;
}

}  // extern "C"
