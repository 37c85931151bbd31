// The send-queue socket: a notification socket bound to the object that owns
// it (T), with a writable flag and a queue of bytes drained on every write
// notification.
//
// Forwarding to the owner: each forwarded handler calls the owner's member of
// the same purpose with the handler's argument and the socket itself (a
// CSimpleSSLSocket<T>*); OnUserMessage passes its three values only.
//   T = CWebUser:          OnReceive, OnSend (flush, then ResumeSend while
//                          still writable), OnAccept, OnConnect, OnClose,
//                          OnTimer, OnCompletion -> OnCGIDone, OnUserMessage
//                          (calls queued by other threads).
//   T = CrynWebServerCom:  OnSend (flush only), OnAccept, OnTimer,
//                          OnUserMessage.
// Any other owner type (tests) gets each forwarding whose member it has.
#pragma once

#include "common/ByteBuffer.h"
#include "transport/rynWinSocket.h"

#include <type_traits>

class CWebUser;
class CrynWebServerCom;

template <class T>
class CSimpleSSLSocket;

// Which handlers reach the owner. The two real owners have fixed tables;
// other owner types are asked what they offer.
template <class T>
struct SocketOwnerTraits {
  using Socket = CSimpleSSLSocket<T>;
  static constexpr bool kReceive = requires(T* o, Socket* s) { o->OnReceive(0, s); };
  static constexpr bool kResumeSend = requires(T* o, Socket* s) { o->ResumeSend(0, s); };
  static constexpr bool kAccept = requires(T* o, Socket* s) { o->OnAccept(0, s); };
  static constexpr bool kConnect = requires(T* o, Socket* s) { o->OnConnect(0, s); };
  static constexpr bool kClose = requires(T* o, Socket* s) { o->OnClose(0, s); };
  static constexpr bool kTimer = requires(T* o, Socket* s) { o->OnTimer(UINT_PTR{0}, s); };
  static constexpr bool kCompletion = requires(T* o, Socket* s) { o->OnCGIDone(WPARAM{0}, s); };
  static constexpr bool kUserMessage = requires(T* o) { o->OnUserMessage(UINT{0}, WPARAM{0}, LPARAM{0}); };
};

template <>
struct SocketOwnerTraits<CWebUser> {
  static constexpr bool kReceive = true, kResumeSend = true, kAccept = true, kConnect = true, kClose = true,
                        kTimer = true, kCompletion = true, kUserMessage = true;
};

template <>
struct SocketOwnerTraits<CrynWebServerCom> {
  static constexpr bool kReceive = false, kResumeSend = false, kAccept = true, kConnect = false, kClose = false,
                        kTimer = true, kCompletion = false, kUserMessage = true;
};

template <class T>
class CSimpleSSLSocket : public CrynWinSocket {
  using Traits = SocketOwnerTraits<T>;

 public:
  static constexpr uint32_t kMaxSendPiece = 32000;

  // The window (and so every notification) belongs to the calling thread.
  explicit CSimpleSSLSocket(T* owner) : Owner(owner) {}
  ~CSimpleSSLSocket() override = default;

  void OnReceive(int error) override {
    if constexpr (Traits::kReceive) Owner->OnReceive(error, this);
  }
  void OnSend(int error) override {
    Writable = TRUE;
    Flush();
    if constexpr (Traits::kResumeSend) {
      if (Writable) Owner->ResumeSend(error, this);
    }
  }
  void OnAccept(int error) override {
    if constexpr (Traits::kAccept) Owner->OnAccept(error, this);
  }
  void OnConnect(int error) override {
    if constexpr (Traits::kConnect) Owner->OnConnect(error, this);
  }
  void OnClose(int error) override {
    if constexpr (Traits::kClose) Owner->OnClose(error, this);
  }
  void OnTimer(UINT_PTR timerId) override {
    if constexpr (Traits::kTimer) Owner->OnTimer(timerId, this);
  }
  void OnCompletion(WPARAM wParam) override {
    if constexpr (Traits::kCompletion) Owner->OnCGIDone(wParam, this);
  }
  void OnUserMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if constexpr (Traits::kUserMessage) Owner->OnUserMessage(message, wParam, lParam);
  }

  // Appends to SendQueue; sends nothing.
  virtual void Queue(const void* data, uint32_t length) { SendQueue.Append(data, length); }

  // Sends from SendQueue in pieces of at most 32000 bytes through the
  // socket's own Send while the socket is writable. A failed send clears
  // Writable and leaves the rest for the next write notification.
  virtual void Flush() {
    while (Writable) {
      uint32_t n = SendQueue.GetLength();
      if (n == 0) break;
      if (n > kMaxSendPiece) n = kMaxSendPiece;
      int sent = Send(SendQueue.GetData(), static_cast<int>(n), 0);
      if (sent > 0)
        SendQueue.Consume(static_cast<uint32_t>(sent));
      else if (sent < 0)
        Writable = FALSE;
    }
  }

  virtual void ClearQueue() { SendQueue.Clear(); }

  T* Owner;
  // Set by every write notification, cleared by a failed send.
  BOOL Writable = FALSE;
  CByteBuffer SendQueue;
};
