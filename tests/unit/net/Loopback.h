// Test helpers: a loopback connection made with the layer's calls, and a
// window that records the notifications it receives.
#pragma once

#include "rynplat/winsock.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace nettest {

constexpr UINT kNotify = WM_USER + 1;

struct Note {
  SOCKET socket;
  int event;
  int error;
};

inline std::vector<Note>& Notes() {
  thread_local std::vector<Note> notes;
  return notes;
}

// Called for each notification after it is recorded (may be empty).
inline std::function<void(const Note&)>& OnNote() {
  thread_local std::function<void(const Note&)> f;
  return f;
}

inline LRESULT WINAPI NoteProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kNotify) {
    Note n{static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)};
    Notes().push_back(n);
    if (OnNote()) OnNote()(n);
  }
  return 0;
}

inline HWND MakeNoteWindow() {
  static bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = NoteProc;
    wc.lpszClassName = "NetTestNotes";
    return RegisterClassA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "NetTestNotes", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// Pumps the calling thread for `ms` milliseconds, or until `until` holds.
inline void Pump(DWORD ms, const std::function<bool()>& until = {}) { ryn::PumpMessages(ms, until); }

// Notifications of one socket with one event seen so far.
inline int Count(SOCKET s, int event) {
  int n = 0;
  for (const Note& note : Notes()) n += note.socket == s && note.event == event;
  return n;
}

inline int LastError(SOCKET s, int event) {
  int e = -1;
  for (const Note& note : Notes())
    if (note.socket == s && note.event == event) e = note.error;
  return e;
}

// Pumps until `s` has received `n` notifications of `event` (at most 3 s).
inline bool PumpFor(SOCKET s, int event, int n = 1) {
  Pump(3000, [&] { return Count(s, event) >= n; });
  return Count(s, event) >= n;
}

inline SOCKET Listener(sockaddr_in* bound, int backlog = 16) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(ws::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ws::listen(l, backlog), 0);
  int len = sizeof *bound;
  EXPECT_EQ(ws::getsockname(l, reinterpret_cast<sockaddr*>(bound), &len), 0);
  return l;
}

inline SOCKET ConnectTo(const sockaddr_in& a) {
  SOCKET c = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ws::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return c;
}

// A connected pair: `client` is blocking, `server` is the accepted side.
struct Pair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  Pair() {
    sockaddr_in a;
    SOCKET l = Listener(&a);
    client = ConnectTo(a);
    server = ws::accept(l, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET);
    closesocket(l);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

inline void SendAll(SOCKET s, const std::string& data) {
  ASSERT_EQ(ws::send(s, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
}

}  // namespace nettest
