/*
 * Joins OpenSSL to a non-blocking Winsock socket and turns its results into outcomes the socket
 * class can act on. A custom BIO passes records to send and recv, and its retry flags decide
 * whether SSL_get_error reports a wait or a failure. AcceptStep advances the handshake; ReadRecord
 * and WriteState::Write move data after it. Each SSL call starts with an empty error queue,
 * because SSL_get_error looks at that queue too.
 */
#include "transport/SSLSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ryn::tls {

namespace {

// Only WSAEWOULDBLOCK sets the retry flag. A flag left over from an earlier call would make a hard
// error look like a wait.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* handle = static_cast<SOCKET*>(BIO_get_data(bio));
  if (!handle || !*handle) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  int r = ws::send(*handle, data, length, 0);
  if (r == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
  return r;
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* handle = static_cast<SOCKET*>(BIO_get_data(bio));
  if (!handle || !*handle) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  int r = ws::recv(*handle, data, length, 0);
  if (r == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
  return r;  // 0: the peer closed the TCP connection
}

long BioCtrl(BIO*, int command, long, void*) {
  // The socket has no buffer of its own to flush; nothing else is offered.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

std::once_flag g_MethodOnce;
BIO_METHOD* g_Method = nullptr;  // lives for the process

void MakeMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ryn platform socket");
  if (!m) return;
  BIO_meth_set_write(m, BioWrite);
  BIO_meth_set_read(m, BioRead);
  BIO_meth_set_ctrl(m, BioCtrl);
  BIO_meth_set_create(m, BioCreate);
  // Set last, once the table is complete. After a failed allocation it stays null, and call_once
  // does not try again.
  g_Method = m;
}

}  // namespace

BIO* NewSocketBio(SOCKET* handle) {
  std::call_once(g_MethodOnce, MakeMethod);
  BIO* bio = g_Method ? BIO_new(g_Method) : nullptr;
  // The BIO keeps the address of the handle, so that field must outlive it.
  if (bio) BIO_set_data(bio, handle);
  ERR_clear_error();
  return bio;
}

HandshakeResult AcceptStep(SSL* ssl) {
  ERR_clear_error();
  int r = SSL_accept(ssl);
  if (r == 1) return HandshakeResult::Done;
  int e = SSL_get_error(ssl, r);
  // A stale entry would make the next call's would-block look like a failure.
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_SYSCALL:
      return HandshakeResult::Failed;
    default:
      return HandshakeResult::Pending;
  }
}

int ReadRecord(SSL* ssl, char* buffer, int length, IoFailure* failure) {
  *failure = IoFailure::None;
  ERR_clear_error();
  int r = SSL_read(ssl, buffer, length);
  if (r > 0) return r;
  int e = SSL_get_error(ssl, r);
  // Taken before the queue is cleared; it tells a missing closing alert from other protocol errors
  // below.
  unsigned long reason = ERR_GET_REASON(ERR_peek_error());
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      *failure = e == SSL_ERROR_WANT_WRITE ? IoFailure::WriteFirst : IoFailure::WouldBlock;
      WSASetLastError(WSAEWOULDBLOCK);
      return SOCKET_ERROR;
    case SSL_ERROR_SYSCALL:
      // The socket failed (its error is set) or closed: its own close
      // notification follows.
      if (WSAGetLastError() == WSAEWOULDBLOCK) WSASetLastError(WSAECONNRESET);
      return 0;
    default:
      // The TCP connection ended without a closing alert: a close like any
      // other, which the socket reports itself.
      if (e == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
      *failure = IoFailure::Fatal;
      WSASetLastError(WSAECONNABORTED);
      return SOCKET_ERROR;
  }
}

// Example: 5000 bytes are refused and kept. The next call offers 3000; the kept 5000 go out, 3000
// are reported and m_ahead becomes 2000. An offer of 2500 then returns 2000 without sending, and
// the last 500 go out with the following call.
int WriteState::Write(SSL* ssl, const char* buffer, int length, IoFailure* failure) {
  *failure = IoFailure::None;
  if (length <= 0) return 0;
  if (m_ahead > 0) {
    int n = std::min(length, m_ahead);
    m_ahead -= n;
    return n;
  }
  const char* data = buffer;
  int n = std::min(length, kMaxRecord);
  bool retry = !m_retry.empty();
  if (retry) {
    data = m_retry.data();
    n = static_cast<int>(m_retry.size());
  }
  ERR_clear_error();
  int r = SSL_write(ssl, data, n);
  if (r > 0) {
    m_retry.clear();
    if (r > length) {
      m_ahead = r - length;
      return length;
    }
    return r;
  }
  int e = SSL_get_error(ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
    // On a retry, data already points into m_retry, so the bytes are there and must not be
    // assigned from themselves.
    if (!retry) m_retry.assign(data, data + n);
    *failure = IoFailure::WouldBlock;
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  *failure = IoFailure::Fatal;
  // CSSLSocket::Send presets WSAEWOULDBLOCK; if it still stands, it would tell the caller to wait
  // on a broken connection. Other socket errors are kept.
  if (WSAGetLastError() == WSAEWOULDBLOCK) WSASetLastError(WSAECONNABORTED);
  return SOCKET_ERROR;
}

}  // namespace ryn::tls
