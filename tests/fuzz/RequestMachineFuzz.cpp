// Arbitrary bytes through the request machine of one connection, split at
// arbitrary points. The first input byte seeds where the pieces end; the
// rest is what the client sends. The connection is a real user of a server
// object (never started) on one end of a socket pair; its answers are read
// from the other end. After every piece the machine must wait in a state
// that its bytes explain: an incomplete line within the limits and no
// complete line left unread, no body bytes left over, no request left
// unanswered, a bounded send buffer, and what went out begins with a status
// line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "FuzzTarget.h"
#include "engine/WebUser.h"
#include "rynplat/com.h"
#include "rynplat/win.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

constexpr uint32_t kSendBufferBound = 1 << 20;
constexpr size_t kKeptOutput = 64;  // only the start of the answers is checked

struct World {
  std::string root;
  IrynWebServerCom* server = nullptr;
  World() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryn-machine-XXXXXX";
    if (char* made = mkdtemp(t.data())) root = made;
    std::ofstream(root + "/index.htm") << "<html>index</html>";
    std::ofstream(root + "/doc.txt") << "0123456789";
    ::mkdir((root + "/folder").c_str(), 0755);
    IClassFactory* factory = nullptr;
    if (SUCCEEDED(DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
      factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&server));
      factory->Release();
    }
    if (server) server->put_DocumentRoot(CBstrString(root.c_str()));
  }
  ~World() {
    if (server) server->Release();
    unlink((root + "/index.htm").c_str());
    unlink((root + "/doc.txt").c_str());
    rmdir((root + "/folder").c_str());
    rmdir(root.c_str());
  }
};

World& GetWorld() {
  static World world;
  return world;
}

// Moves what the connection sent out of the peer's end.
void Drain(int peer, std::string& output) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    if (output.size() < kKeptOutput) output.append(buffer, static_cast<size_t>(n));
  }
}

bool HasLineEnd(const CByteBuffer& b) { return std::memchr(b.GetData(), '\n', b.GetLength()) != nullptr; }

void CheckWaitingState(CWebUser* user, const std::string& output) {
  if (!output.empty()) FUZZ_CHECK(output.compare(0, 7, std::string("HTTP/1.").substr(0, output.size())) == 0);
  FUZZ_CHECK(user->SendBuffer.GetLength() <= kSendBufferBound);
  if (user->Closed || user->Lingering) return;
  const CByteBuffer& received = user->ReceiveBuffer;
  switch (user->Phase) {
    case ReadRequestLine:
      FUZZ_CHECK(!HasLineEnd(received));
      FUZZ_CHECK(received.GetLength() <= kMaxRequestLine + 1);
      break;
    case ReadHeaders:
      FUZZ_CHECK(!HasLineEnd(received));
      FUZZ_CHECK(received.GetLength() <= kMaxHeaderLine + 1);
      FUZZ_CHECK(user->HeaderBytes + received.GetLength() <= kMaxHeaderBlock);
      break;
    case ReadBody:
      FUZZ_CHECK(received.GetLength() == 0);
      break;
    case RequestComplete:
      FUZZ_CHECK(user->RequestAnswered);
      break;
    default:
      // An answer on its way waits only for the socket to take bytes.
      FUZZ_CHECK(user->Phase == HeadersQueued || user->Phase == ResponseFinished || user->Phase == ResponseQueued);
      break;
  }
}

}  // namespace

RYN_FUZZ_TARGET(request_machine) {
  World& world = GetWorld();
  FUZZ_CHECK(world.server != nullptr);
  if (size == 0) return 0;
  auto* server = static_cast<CrynWebServerCom*>(world.server);

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);

  // What the accept path does for a connection, on this thread.
  CWebUser* user = nullptr;
  FUZZ_CHECK(SUCCEEDED(ryn::CreateObject(&user)));  // its reference becomes the list's
  ryn::ComPtr<CWebUser> hold(user);
  user->Server = server;
  user->DocumentRoot = CBstrString(world.root.c_str());
  server->Users->Append(user);
  user->AcceptedSocket = ends[0];
  user->Threads = NoThreads;
  user->ServerGate = server->ConnectionGate;
  user->OnAccept(0, nullptr);
  FUZZ_CHECK(user->ConnectionSocket != nullptr);

  uint32_t seed = data[0];
  std::string output;
  for (size_t at = 1; at < size && !user->Closed && !user->Lingering;) {
    seed = seed * 1103515245u + 12345u;
    // Mostly short pieces, now and then a large one.
    size_t piece = (seed >> 28) == 0 ? 40000 : 1 + (seed >> 16) % 48;
    if (piece > size - at) piece = size - at;
    user->ReceiveBuffer.Append(data + at, piece);
    at += piece;
    user->ProcessInput(user->ConnectionSocket);
    // Let the answers out as a client that reads would.
    for (int round = 0; round < 64 && !user->Closed; ++round) {
      Drain(ends[1], output);
      if (user->Phase < HeadersQueued && user->SendBuffer.GetLength() == 0) break;
      const uint32_t generation = user->RequestGeneration;
      const LONG phase = user->Phase;
      const uint32_t pending = user->SendBuffer.GetLength();
      user->ResumeSend(0, user->ConnectionSocket);
      if (!user->Closed && generation == user->RequestGeneration && phase == user->Phase &&
          pending == user->SendBuffer.GetLength())
        break;
    }
    Drain(ends[1], output);
    CheckWaitingState(user, output);
  }

  if (!user->Closed) user->Close(FALSE);
  ::close(ends[1]);
  // Notifications for the connection's window, gone with it.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  return 0;
}
