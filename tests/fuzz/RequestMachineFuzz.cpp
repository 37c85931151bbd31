// Arbitrary bytes through the request machine of one connection, split at
// arbitrary points. The first input byte seeds where the pieces end; the
// rest is what the client sends. The connection is a real user of a server
// object (never started) on an accepted loopback connection; its answers are
// read at the client's end. After every piece the machine must wait in a state
// that its bytes explain: an incomplete line within the limits and no
// complete line left unread, no body bytes left over, no request left
// unanswered, a bounded send buffer, and what went out begins with a status
// line. At the end no descriptor of the connection is left open.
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
#include "rynplat/winsock.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

constexpr uint32_t kSendBufferBound = 1 << 20;
constexpr size_t kKeptOutput = 64;  // only the start of the answers is checked

struct World {
  std::string root;
  IrynWebServerCom* server = nullptr;
  SOCKET listener = INVALID_SOCKET;
  sockaddr_in address{};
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
    // Connections come from a loopback listener of our own; the server
    // object itself never listens.
    listener = ws::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (ws::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ws::listen(listener, 4) != 0 || ws::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      listener = INVALID_SOCKET;
  }
  ~World() {
    if (listener != INVALID_SOCKET) closesocket(listener);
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

// Moves what the connection sent out of the client's end.
void Drain(SOCKET client, std::string& output) {
  char buffer[65536];
  for (;;) {
    const int n = ws::recv(client, buffer, sizeof buffer, 0);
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
  FUZZ_CHECK(world.server != nullptr && world.listener != INVALID_SOCKET);
  if (size == 0) return 0;
  auto* server = static_cast<CrynWebServerCom*>(world.server);

  // Descriptors go lowest first: one left open shows as a higher free one.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  const SOCKET client = ws::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(ws::connect(client, reinterpret_cast<sockaddr*>(&world.address), sizeof world.address) == 0);
  const SOCKET accepted = ws::accept(world.listener, nullptr, nullptr);
  FUZZ_CHECK(accepted != INVALID_SOCKET);
  u_long nonBlocking = 1;
  ioctlsocket(client, FIONBIO, &nonBlocking);
  // Both ends close with a reset: thousands of connections a second would
  // otherwise use up the loopback ports in TIME_WAIT.
  const linger reset{1, 0};
  for (SOCKET s : {client, accepted})
    ws::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);

  // What the accept path does for a connection, on this thread.
  CWebUser* user = nullptr;
  FUZZ_CHECK(SUCCEEDED(ryn::CreateObject(&user)));  // its reference becomes the list's
  ryn::ComPtr<CWebUser> hold(user);
  user->Server = server;
  user->DocumentRoot = CBstrString(world.root.c_str());
  server->Users->Append(user);
  user->AcceptedSocket = accepted;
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
      Drain(client, output);
      if (user->Phase < HeadersQueued && user->SendBuffer.GetLength() == 0) break;
      const uint32_t generation = user->RequestGeneration;
      const LONG phase = user->Phase;
      const uint32_t pending = user->SendBuffer.GetLength();
      user->ResumeSend(0, user->ConnectionSocket);
      if (!user->Closed && generation == user->RequestGeneration && phase == user->Phase &&
          pending == user->SendBuffer.GetLength())
        break;
    }
    Drain(client, output);
    CheckWaitingState(user, output);
  }

  if (!user->Closed) user->Close(FALSE);
  closesocket(client);
  // Notifications for the connection's window, gone with it.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  hold.Reset();
  const int free = ::dup(0);
  ::close(free);
  // The first connection of the process also starts the socket layer and
  // this thread's message queue, which keep their descriptors.
  static bool started = false;
  FUZZ_CHECK(free <= lowestFree || !started);
  started = true;
  return 0;
}
