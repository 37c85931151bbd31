// The end of a response: keep-alive or close; session binding by cookie.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/HeaderText.h"
#include "engine/WebUser.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "objects/WebSessions.h"
#include "rynplat/security.h"
#include "server/rynWebServerCom.h"

namespace {

// Numbers the session ids of every server object of the process.
std::atomic<int32_t> g_SessionCounter{0};

constexpr char16_t kCookieName[] = u"RAZUVUZOZIZE=";

// The digits that follow the session cookie's name in a cookie header's
// value, or false when the name is not there.
bool CookieSessionId(const CBstrString& value, char id[CWebSessions::kIdBytes + 2]) {
  const std::u16string_view text(value.Bstr ? value.Bstr : u"", value.Length());
  const size_t at = text.find(kCookieName);
  if (at == std::u16string_view::npos) return false;
  size_t n = 0;
  // One digit more than an id holds never matches any id.
  for (size_t i = at + std::char_traits<char16_t>::length(kCookieName);
       i < text.size() && text[i] >= u'0' && text[i] <= u'9' && n <= CWebSessions::kIdBytes; ++i)
    id[n++] = static_cast<char>(text[i]);
  id[n] = 0;
  return true;
}

// Adds to `found` every variable of `earlier` whose name it does not have
// (names compared exactly), in the earlier session's order.
void MergeSessions(CWebSessions* earlier, CWebSessions* found) {
  std::vector<ryn::ComPtr<CWebSession>> items;
  {
    std::lock_guard<std::mutex> lock(earlier->ItemsLock);
    for (CWebSession* item : earlier->Items) items.emplace_back(item);
  }
  for (const auto& item : items) {
    CBstrString name;
    VARIANT value;
    VariantInit(&value);
    item->get_Name(name.Receive());
    item->get_Value(&value);
    bool present = false;
    {
      std::lock_guard<std::mutex> lock(found->ItemsLock);
      for (CWebSession* other : found->Items) {
        std::lock_guard<std::mutex> fields(other->FieldsLock);
        if (other->Name == name) {
          present = true;
          break;
        }
      }
    }
    if (!present) found->Add(name, value, nullptr);
    VariantClear(&value);
  }
}

}  // namespace

bool CWebUser::ResponseComplete() {
  if (Closed) return false;
  ryn::ComPtr<CWebUser> hold(this);
  SetState(Done);
  if (Closed) return false;
  if (!NotifyHost(&CrynWebServerCom::NotifyResponseDone)) return false;
  if (Closed) return false;
  const bool keep = KeepsConnection();
  Phase = ReadRequestLine;
  // The finished response reaches its connection no more: a late Send or
  // SendChunk on it cannot start a second answer.
  if (Response) Response->DetachUser();
  if (!keep) {
    // Unread bytes at the close would make it a reset, which can destroy the
    // answer before the client has read it: such a connection first shuts
    // its sending side and drops what still arrives (OnReceive).
    if (ConnectionSocket && ConnectionSocket->SocketHandle &&
        (CloseAfterResponse || ReceiveBuffer.GetLength() > 0 || ReadDeferred)) {
      Lingering = true;
      ReceiveBuffer.Clear();
      ws::shutdown(ConnectionSocket->SocketHandle, SD_SEND);
      PostSocketEvent(FD_READ);
      return false;
    }
    Close(FALSE);
    return false;
  }
  if (InProcessInput) {
    InputPending = true;
    return true;
  }
  if (ReceiveBuffer.GetLength() > 0) {
    ProcessInput(ConnectionSocket);
    return !Closed;
  }
  ReplayDeferredRead();
  return true;
}

bool CWebUser::KeepsConnection() {
  if (CloseAfterResponse || !Request) return false;
  CWebHeaders* headers = Request->Headers;
  if (HeaderHasToken(headers, "connection", "close")) return false;
  const CBstrString& version = Request->HttpVersion;
  const bool http11 = EqualsNoCase(version.Bstr, version.Length(), "http/1.1");
  // A chunked response to any other version goes out unframed: only the end
  // of the connection can end it.
  if (!http11 && Response && Response->TransferEncoding != NoEncoding) return false;
  if (EqualsNoCase(version.Bstr, version.Length(), "http/1.0")) return HeaderHasToken(headers, "connection", "keep-alive");
  return true;
}

void CWebUser::NewSessionID() {
  if (!Sessions) return;
  Sessions->SetIdBytes("");
  const int32_t number = g_SessionCounter.fetch_add(1) + 1;
  uint32_t random[2] = {};
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return;
  const BOOL drawn = CryptGenRandom(provider, sizeof random, reinterpret_cast<BYTE*>(random));
  CryptReleaseContext(provider, 0);
  // Without random values the id could be guessed: the session stays
  // without one.
  if (!drawn) return;
  char source[48];
  std::snprintf(source, sizeof source, "%d%x%x", number, random[0], random[1]);
  char id[CWebSessions::kIdBytes + 1] = {};
  for (size_t i = 0; i < CWebSessions::kIdBytes / 2 && source[i]; ++i)
    std::snprintf(id + 2 * i, 3, "%02x", static_cast<unsigned char>(source[i]));
  Sessions->SetIdBytes(id);
  if (CrynWebServerCom* server = Server.load()) server->AddSession(Sessions);
}

void CWebUser::AttachSessionFromCookie() {
  CWebSessions* earlier = Sessions;
  Sessions = nullptr;
  CrynWebServerCom* server = Server.load();
  if (server && Request) {
    for (CWebHeader* header : Request->Headers->Items) {
      if (!NameIs(header->Name, "cookie")) continue;
      char id[CWebSessions::kIdBytes + 2];
      if (!CookieSessionId(header->Value, id)) continue;
      Sessions = server->FindSession(id);
      if (Sessions) break;
    }
  }
  if (!Sessions) {
    Sessions = earlier;
    return;
  }
  if (!earlier) return;
  if (earlier != Sessions) MergeSessions(earlier, Sessions);
  earlier->ReleaseObject();
}

HRESULT CWebUser::get_SessionVars(IWebSessions** pVal) {
  if (pVal) *pVal = nullptr;
  // The collection is made and bound on the thread that serves the
  // connection, which binds and releases it too.
  CallOnServingThread([&]() -> HRESULT {
    if (!Sessions) {
      CWebSessions* sessions = nullptr;
      if (FAILED(ryn::CreateObject(&sessions))) return E_OUTOFMEMORY;
      Sessions = sessions;
    }
    if (pVal) {
      Sessions->AddRefObject();
      *pVal = Sessions;
    }
    return S_OK;
  });
  return S_OK;
}
