// The server's session list and its expiry. SessionList holds every session
// that has an identifier, one reference each, so that a request over any
// connection finds its session by the cookie's identifier. The listening
// socket's one-second tick ages them; a session idle for longer than
// SessionTimeout seconds leaves the list and the host hears SessionExpire.
//
// Connection threads register, look up, remove and refresh sessions while the
// server's thread ages them: all of it under SessionListLock, which is never
// held while a session is released or an event runs.
#include <algorithm>

#include "objects/WebSessions.h"
#include "server/rynWebServerCom.h"
#include "transport/SimpleSSLSocket.h"

void CrynWebServerCom::AddSession(CWebSessions* session) {
  if (!session) return;
  std::lock_guard<std::mutex> lock(SessionListLock);
  if (std::find(SessionList.begin(), SessionList.end(), session) != SessionList.end()) {
    session->IdleSeconds = 0;
    return;
  }
  try {
    SessionList.push_back(session);
  } catch (const std::bad_alloc&) {
    return;  // not registered: a later request starts a new session
  }
  session->AddRefObject();
}

void CrynWebServerCom::RemoveSession(const char* id) {
  if (!id) return;
  CWebSessions* removed = nullptr;
  {
    std::lock_guard<std::mutex> lock(SessionListLock);
    for (auto it = SessionList.begin(); it != SessionList.end(); ++it) {
      if ((*it)->IdEquals(id)) {
        removed = *it;
        SessionList.erase(it);
        break;
      }
    }
  }
  if (removed) removed->ReleaseObject();
}

CWebSessions* CrynWebServerCom::FindSession(const char* id) {
  if (!id) return nullptr;
  std::lock_guard<std::mutex> lock(SessionListLock);
  for (CWebSessions* session : SessionList) {
    if (session->IdEquals(id)) {
      session->AddRefObject();
      session->IdleSeconds = 0;
      return session;
    }
  }
  return nullptr;
}

void CrynWebServerCom::TouchSession(CWebSessions* session) {
  if (!session) return;
  std::lock_guard<std::mutex> lock(SessionListLock);
  session->IdleSeconds = 0;
}

void CrynWebServerCom::OnTimer(UINT_PTR, ListeningSocketType*) {
  // The tick's own reference, as the accept path holds one: a server whose
  // last reference went on another thread ages nothing more (its
  // destruction releases the list), and none is destroyed under the tick.
  CEventReference ticking(this);
  if (!ticking.Held()) return;
  const SHORT limit = SessionTimeout;
  if (limit == 0) return;  // expiry off: nothing ages

  std::vector<CWebSessions*> expired;  // in list order, with the list's references
  {
    std::lock_guard<std::mutex> lock(SessionListLock);
    auto keep = SessionList.begin();
    for (CWebSessions* session : SessionList) {
      const uint16_t idle = static_cast<uint16_t>(session->IdleSeconds.load() + 1);  // wraps at 16 bits
      session->IdleSeconds = idle;
      if (static_cast<SHORT>(idle) > limit) {
        try {
          expired.push_back(session);
          continue;
        } catch (const std::bad_alloc&) {
          // Stays listed; it expires on a later tick.
        }
      }
      *keep++ = session;
    }
    SessionList.erase(keep, SessionList.end());
  }

  bool serverHeld = true;
  for (CWebSessions* session : expired) {
    // Once a handler let the server go, the rest are only released; the
    // tick's release then destroys it.
    if (serverHeld) serverHeld = NotifySessionExpire(session) != 0 && HeldBeyond(1);
    session->ReleaseObject();
  }
}
