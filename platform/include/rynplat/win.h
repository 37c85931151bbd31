// Windows-style threads, synchronisation, handles, libraries, windows,
// messages and timers of the platform layer.
//
// Model:
// - A window is a message endpoint owned by the thread that created it. Its
//   handle is a 64-bit number that is never reused, so a post to a destroyed
//   window fails harmlessly and messages still queued for it are dropped.
// - Every thread that uses messages has one FIFO queue, one eventfd that
//   wakes it when another thread posts or signals, a timer heap, and, from
//   the first socket selected to one of its windows, an epoll instance where
//   those sockets are watched (see winsock.h). All of it is made on first use
//   (a failure to make it is reported, never remembered) and torn down when
//   the thread ends: a thread's exit destroys its windows and timers.
// - Everything a thread receives (posted messages, due timer ticks, socket
//   notifications) is appended to its queue and handed out in order by
//   GetMessageA/PeekMessageA; DispatchMessageA calls the window procedure.
// - Kernel handles (threads, events, and later files, processes, pipes) live
//   in one process-wide table; CloseHandle works for all of them.
#pragma once

#include "rynplat/types.h"

#include <functional>

// ---------------------------------------------------------------------------
// Basic types

typedef int32_t LONG32;
typedef uint16_t ATOM;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef LONG* LPLONG;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef void* PVOID;
typedef HANDLE* LPHANDLE;

struct HWND__;
typedef HWND__* HWND;  // a window id, never a pointer to memory
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HBRUSH;
typedef void* HMENU;

typedef intptr_t(WINAPI* FARPROC)();

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

struct POINT {
  LONG x;
  LONG y;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define MAKEWORD(lo, hi) static_cast<WORD>((static_cast<BYTE>(lo)) | (static_cast<WORD>(static_cast<BYTE>(hi)) << 8))
#define MAKELONG(lo, hi) static_cast<LONG>((static_cast<WORD>(lo)) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16))
#define LOWORD(l) static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF)
#define HIWORD(l) static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF)
#define LOBYTE(w) static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xFF)
#define HIBYTE(w) static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xFF)

// ---------------------------------------------------------------------------
// Error codes of GetLastError (Win32 numbering)

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;

extern "C" {
// Per-thread last error. WSAGetLastError/WSASetLastError share this value.
RYNPLAT_API DWORD WINAPI GetLastError();
RYNPLAT_API void WINAPI SetLastError(DWORD error);
}

// ---------------------------------------------------------------------------
// Interlocked operations. Increment/Decrement return the new value,
// Exchange/CompareExchange/ExchangeAdd return the previous one.

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---------------------------------------------------------------------------
// Critical sections: recursive mutexes. The storage is opaque here so that
// no system header leaks into the component.

struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

extern "C" {
RYNPLAT_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
RYNPLAT_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
RYNPLAT_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
RYNPLAT_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
}

// ---------------------------------------------------------------------------
// Handles, waits, events, threads

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

extern "C" {
// Closes any handle of the kernel handle table (thread, event, and the kinds
// other parts of the layer add). Closing a thread handle does not stop the
// thread. FALSE with ERROR_INVALID_HANDLE for an unknown or closed handle.
RYNPLAT_API BOOL WINAPI CloseHandle(HANDLE h);

// Waits for a signalled object; an auto-reset event is reset by the wait that
// takes it. WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_FAILED (also when the
// wait would have to block and the thread's wake descriptor cannot be made:
// ERROR_TOO_MANY_OPEN_FILES).
RYNPLAT_API DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds);
RYNPLAT_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                DWORD milliseconds);

// Events: manualReset TRUE stays signalled until ResetEvent; FALSE releases
// one waiter and resets itself. The name is ignored (no named objects).
RYNPLAT_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                       LPCSTR name);
RYNPLAT_API BOOL WINAPI SetEvent(HANDLE event);
RYNPLAT_API BOOL WINAPI ResetEvent(HANDLE event);

// Threads start at once (CREATE_SUSPENDED is not supported). The handle is
// signalled when the thread has ended; by then its windows and timers are gone.
RYNPLAT_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, size_t stackSize,
                                       LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                       LPDWORD threadId);
RYNPLAT_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// A process-unique id, never 0, also for threads the layer did not start.
RYNPLAT_API DWORD WINAPI GetCurrentThreadId();
RYNPLAT_API HANDLE WINAPI GetCurrentProcess();
RYNPLAT_API void WINAPI Sleep(DWORD milliseconds);
// Milliseconds of a monotonic clock.
RYNPLAT_API DWORD WINAPI GetTickCount();
}

// ---------------------------------------------------------------------------
// Dynamic libraries
//
// LoadLibraryA dlopens the path (RTLD_NOW, backslashes read as slashes) and
// counts loads per path; FreeLibrary unloads at the last release. The name
// "ws2_32.dll" (any case) gives the layer's own socket module, whose
// GetProcAddress knows "getaddrinfo", "getnameinfo" and "freeaddrinfo".

extern "C" {
RYNPLAT_API HMODULE WINAPI LoadLibraryA(LPCSTR path);
RYNPLAT_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
RYNPLAT_API BOOL WINAPI FreeLibrary(HMODULE module);
}

// ---------------------------------------------------------------------------
// Pipes and processes
//
// Pipes: CreatePipe makes an anonymous pipe; both ends are kernel handles
// (their descriptors are close-on-exec and never 0, 1 or 2). A pipe end is
// waitable: a read end is signalled while a read would not block (bytes
// wait, or every writer is gone), a write end while a write would not block
// (room in the pipe, or the reader is gone). PIPE_NOWAIT (through
// SetNamedPipeHandleState) makes an end non-blocking: ReadFile then fails
// with ERROR_NO_DATA when nothing waits, and WriteFile (files.h) writes what
// fits, perhaps nothing, and succeeds. Without it WriteFile writes all. Both
// fail with ERROR_BROKEN_PIPE when the other side is gone (a read at the end
// of the data, a write without a reader); a write never raises SIGPIPE.
// PeekNamedPipe tells how many bytes wait; it cannot show them (a Linux pipe
// is not read without consuming), so it takes no buffer.
//
// Processes: CreateProcessA splits the command line itself, never through a
// shell: blanks (space, tab) separate words, double quotes group, and
// backslashes are literal except before a quote, where 2n of them give n and
// the quote groups, 2n+1 give n and a literal quote. The first word is the
// program: with a "/" or "\" in it a path (backslashes read as slashes),
// otherwise looked up in the absolute folders of the server's PATH, never in
// the current folder. The child gets hStdInput and hStdOutput of the
// start-up record (STARTF_USESTDHANDLES; pipe handles) as descriptors 0 and 1,
// hStdError as 2, /dev/null for each one not given, and no other descriptor;
// a session and process group of its own, an empty signal mask, every signal
// at its default action, and the given environment block ("NAME=value" texts
// each ended by a zero byte, one more zero byte at the end; NULL: the
// server's environment). The application name and the current folder must be
// NULL; inherit flag, creation flags and the window fields are accepted and
// have no effect. A failed start answers FALSE with the Windows number of
// its cause (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ...). hProcess is waitable
// (signalled once the process has ended); hThread is NULL. The child is
// reaped once, when its last process handle is closed (at once when it has
// ended, else by the layer when it ends).

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

extern "C" {
// The buffer size and the security record are accepted and ignored.
RYNPLAT_API BOOL WINAPI CreatePipe(LPHANDLE readEnd, LPHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                                   DWORD size);
// Only the PIPE_NOWAIT bit of *mode counts; the other arguments must be NULL.
RYNPLAT_API BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                                LPDWORD collectDataTimeout);
// Pipe handles only (files are read through the C runtime). A read of 0
// bytes succeeds at once; otherwise *read gets at least one byte on success.
RYNPLAT_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
// buffer must be NULL (or size 0); *totalAvailable gets the bytes waiting.
RYNPLAT_API BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read,
                                      LPDWORD totalAvailable, LPDWORD leftThisMessage);
RYNPLAT_API BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                                       LPSECURITY_ATTRIBUTES processAttributes,
                                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                       DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                                       LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation);
// Kills the process and every process of its group (SIGKILL); its exit code
// then reads as `exitCode`. Harmless after the process has ended.
RYNPLAT_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while the process runs; then its exit status, the code given
// to TerminateProcess when that ended it, or 128 + the number of the signal
// that ended it otherwise.
RYNPLAT_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// A copy of the server's environment as a block ("NAME=value" texts in the
// order the process holds them, each ended by a zero byte, one more zero
// byte at the end), freed with FreeEnvironmentStringsA; NULL without memory.
RYNPLAT_API LPSTR WINAPI GetEnvironmentStringsA();
RYNPLAT_API BOOL WINAPI FreeEnvironmentStringsA(LPSTR block);
}

// ---------------------------------------------------------------------------
// Windows and messages

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CHILD = 0x40000000;

constexpr int GWLP_USERDATA = -21;
constexpr int GWL_USERDATA = -21;
constexpr int GWLP_WNDPROC = -4;

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_ALLEVENTS = 0x04BF;
constexpr DWORD QS_ALLINPUT = 0x04FF;

typedef LRESULT(WINAPI* WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void(WINAPI* TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

extern "C" {
// 0 with ERROR_CLASS_ALREADY_EXISTS when the name is registered already.
RYNPLAT_API ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass);
// Makes a hidden message window owned by the calling thread. Position, size,
// style, parent and menu are accepted and ignored. WM_CREATE is not sent.
// NULL with ERROR_TOO_MANY_OPEN_FILES when the thread has no queue yet and
// its wake descriptor cannot be made.
RYNPLAT_API HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                                        int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                        LPVOID param);
// Destroys the window and its timers; messages still queued for it are
// dropped. On the owner thread WM_DESTROY and WM_NCDESTROY go to the window
// procedure first; this is safe inside the window's own handler. From another
// thread, or after the owner ended, the window is just retired (no messages).
RYNPLAT_API BOOL WINAPI DestroyWindow(HWND window);
RYNPLAT_API BOOL WINAPI IsWindow(HWND window);
// Thread id of the window's owner (and its process id when asked).
RYNPLAT_API DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId);
// GWLP_USERDATA (any thread) and GWLP_WNDPROC; returns the previous value.
RYNPLAT_API LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
RYNPLAT_API LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index);
RYNPLAT_API LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Appends a message to the queue of the window's owner; any thread. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a destroyed or unknown window. A NULL window
// posts a thread message to the calling thread (FALSE when it has no queue).
RYNPLAT_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's loop to end: WM_QUIT is handed out once the
// messages already queued have been taken.
RYNPLAT_API void WINAPI PostQuitMessage(int exitCode);

// Blocks until a message that passes the filters arrives. Returns 0 for
// WM_QUIT, -1 on error (ERROR_TOO_MANY_OPEN_FILES: the thread has no queue
// and none can be made now), otherwise non-zero. Filters: window NULL = every
// message of the thread, (HWND)-1 = thread messages only, otherwise that
// window; minFilter = maxFilter = 0 = every number.
RYNPLAT_API BOOL WINAPI GetMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter);
// Like GetMessageA without blocking; PM_REMOVE takes the message out.
RYNPLAT_API BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT minFilter, UINT maxFilter, UINT removeFlags);
RYNPLAT_API BOOL WINAPI TranslateMessage(const MSG* msg);
// Calls the window procedure of msg->hwnd; returns its result (0 for
// messages without a live window).
RYNPLAT_API LRESULT WINAPI DispatchMessageA(const MSG* msg);

// Waits for one (or all) of the handles, or for input on the calling thread's
// queue: WAIT_OBJECT_0 + count when a message is queued (also one already
// there), a timer fell due or a selected socket became ready. WAIT_TIMEOUT
// after the time-out; WAIT_FAILED when the thread has no queue and none can
// be made now.
RYNPLAT_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                   DWORD milliseconds, DWORD wakeMask);

// Window timers: WM_TIMER with wParam = the id, first tick one period after
// the call, at most one tick pending per timer (no catch-up). Setting an
// existing id restarts it. Only the window's owner thread may set a timer;
// there are no thread timers (a NULL window fails). Returns the id, 0 on
// failure. A timer procedure is not supported; pass NULL.
RYNPLAT_API UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
RYNPLAT_API BOOL WINAPI KillTimer(HWND window, UINT_PTR id);
RYNPLAT_API BOOL WINAPI MessageBeep(UINT type);  // there is no sound: does nothing, TRUE
}

// ---------------------------------------------------------------------------
// Host conveniences

namespace ryn {

enum class PumpResult { Quit, Predicate, Timeout, Failed };

// Pumps the calling thread (GetMessage/Dispatch) until WM_QUIT arrives, until
// `until` answers true (checked before each wait and after each message), or
// until `milliseconds` passed (INFINITE: no limit), also while messages keep
// arriving. Failed: the thread has no queue and none can be made now.
RYNPLAT_API PumpResult PumpMessages(DWORD milliseconds = INFINITE, const std::function<bool()>& until = {});

// Makes the tick of a running timer due now (tests drive ticks with it
// instead of waiting). FALSE when no such timer exists on the calling thread.
RYNPLAT_API BOOL FireTimerNow(HWND window, UINT_PTR id);

}  // namespace ryn
