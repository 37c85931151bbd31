// Helpers of the server tests that drive a started server object on the
// test thread (the server's thread) with real loopback clients.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "rynplat/win.h"
#include "rynplat/winsock.h"
#include "server/rynWebServerCom.h"
#include "transport/SimpleSSLSocket.h"

namespace srvtest {

constexpr DWORD kWaitMs = 10000;  // bound of every wait; normally far shorter

// Pumps this thread's messages until `until` holds, for at most ms.
inline bool Pump(const std::function<bool()>& until, DWORD ms = kWaitMs) {
  return ryn::PumpMessages(ms, until) == ryn::PumpResult::Predicate || until();
}

// The port the server's listening socket got.
inline int PortOf(CrynWebServerCom* server) {
  sockaddr_in a{};
  int length = sizeof a;
  ws::getsockname(server->ListeningSocket->SocketHandle, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A blocking client connection to 127.0.0.1:port.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether a message of this number waits in this thread's queue.
inline bool MessageQueued(UINT message) {
  MSG msg;
  return PeekMessageA(&msg, nullptr, message, message, PM_NOREMOVE) != 0;
}

}  // namespace srvtest
