// Checking the credentials of a complete request: NTLM (version 1) and Basic
// from its authorization header, the host's say in UserAuthenticate, the
// platform's account check when UseNTAuthentication is set, and the 401
// answer with its challenges when authentication is required.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ErrorTable.h"
#include "engine/Base64.h"
#include "engine/Ntlm.h"
#include "engine/WebUser.h"
#include "objects/NameFolding.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebResponse.h"
#include "rynplat/security.h"
#include "server/rynWebServerCom.h"
#include "transport/Certificates.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The token of an authorization value that uses `scheme` (lower case):
// blanks may come before the scheme and must come after it; the scheme's
// letters in any case. Null for another scheme.
const char* SchemeToken(const char* value, const char* scheme) {
  if (!value) return nullptr;
  while (IsBlank(*value)) ++value;
  for (; *scheme; ++scheme, ++value) {
    char c = *value;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *scheme) return nullptr;
  }
  if (!IsBlank(*value)) return nullptr;
  while (IsBlank(*value)) ++value;
  return value;
}

// Overwrites a credential text before it is replaced or freed.
void Wipe(CBstrString& text) {
  if (text.Bstr) OPENSSL_cleanse(text.Bstr, SysStringByteLen(text.Bstr));
}

void Wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string Ansi(const CBstrString& text) { return EncodeText(CP_ACP, text.Bstr, text.Length()); }

}  // namespace

void CWebUser::ForgetCredentials() {
  Login.Empty();
  Wipe(Password);
  Password.Empty();
  Domain.Empty();
}

bool CWebUser::Authenticate() {
  CrynWebServerCom* server = Server.load();
  if (!server || !Request || !Request->Headers) return false;
  const LONG authentication = server->Authentication;
  const LONG types = server->AuthenticationType;
  const uint32_t generation = RequestGeneration;
  // Whether the host (and the account check) let an event through, and
  // whether the request is still where it was after the event.
  auto stillHere = [&] { return !Closed && generation == RequestGeneration && Phase == RequestComplete; };

  bool authenticated = false;
  bool challengeBuilt = false;
  BYTE challengeMessage[kNtlmChallengeMessageLength];

  if (types & AuthNTLM) {
    const char* token = SchemeToken(Request->Headers->GetValueA("authorization"), "ntlm");
    if (token) {
      std::vector<BYTE> bytes;
      Base64Decode(token, std::strlen(token), &bytes);
      NtlmMessage message;
      switch (NtlmParseMessage(bytes.data(), bytes.size(), &message)) {
        case NtlmMessageType::Malformed:
          RefuseRequest(400, "Bad Request.");
          return false;
        case NtlmMessageType::Negotiate: {
          // A fresh challenge replaces the last one, which then no longer
          // counts; this one counts once a 401 carries it.
          NtlmChallengeSent = false;
          challengeBuilt = ryn::tls::SocketRandBytes(NtlmChallenge, sizeof NtlmChallenge) == 1;
          if (challengeBuilt) NtlmBuildChallengeMessage(NtlmChallenge, challengeMessage);
          const std::u16string domain = DecodeText(CP_OEMCP, message.OemDomain.data(),
                                                   static_cast<int>(message.OemDomain.size()));
          Domain = CBstrString(domain.data(), static_cast<UINT>(domain.size()));
          break;
        }
        case NtlmMessageType::Authenticate: {
          // Responses to a challenge that never went out prove nothing.
          if (!NtlmChallengeSent) break;
          Domain = CBstrString(message.Domain.data(), static_cast<UINT>(message.Domain.size()));
          Login = CBstrString(message.User.data(), static_cast<UINT>(message.User.size()));
          std::memcpy(LmResponse, message.LmResponse, sizeof LmResponse);
          std::memcpy(NtResponse, message.NtResponse, sizeof NtResponse);
          WebActions action = authentication == AuthOptional ? Allow : Deny;
          InUserAuthenticate = true;
          const int delivered = NotifyHost(&CrynWebServerCom::NotifyUserAuthenticate, AuthNTLM, &action);
          InUserAuthenticate = false;
          if (!delivered || !stillHere()) return false;
          if (action == Allow && UseNTAuthentication) {
            // An empty name is the anonymous logon, never an account.
            const std::string user = Ansi(Login), domain = Ansi(Domain);
            authenticated = !user.empty() && NtNetworkLogon(user.c_str(), domain.c_str(), NtlmChallenge,
                                                            NtResponse, LmResponse);
            if (!authenticated) ForgetCredentials();
          } else {
            authenticated = action == Allow;
          }
          break;
        }
      }
    }
  }

  if (types & AuthBasic) {
    const char* token = SchemeToken(Request->Headers->GetValueA("authorization"), "basic");
    if (token) {
      std::vector<BYTE> decoded;
      Base64Decode(token, std::strlen(token), &decoded);
      // A zero byte ends the text.
      const auto* text = reinterpret_cast<const char*>(decoded.data());
      const size_t length = text ? strnlen(text, decoded.size()) : 0;
      const auto* colon = length ? static_cast<const char*>(std::memchr(text, ':', length)) : nullptr;
      if (colon) {
        Login.SetMultiByte(0, text, static_cast<size_t>(colon - text));
        Wipe(Password);
        Password.SetMultiByte(0, colon + 1, length - static_cast<size_t>(colon + 1 - text));
        Domain.Empty();
      }
      OPENSSL_cleanse(decoded.data(), decoded.size());
      if (colon) {
        WebActions action = Deny;
        if (!NotifyHost(&CrynWebServerCom::NotifyUserAuthenticate, AuthBasic, &action) || !stillHere())
          return false;
        if (action == Allow && UseNTAuthentication) {
          std::string user = Ansi(Login), password = Ansi(Password);
          HANDLE logon = nullptr;
          authenticated = !user.empty() && !password.empty() &&
                          LogonUserA(user.c_str(), "", password.c_str(), LOGON32_LOGON_NETWORK,
                                     LOGON32_PROVIDER_DEFAULT, &logon);
          if (logon) CloseHandle(logon);
          Wipe(password);
          if (!authenticated) ForgetCredentials();
        } else {
          authenticated = action == Allow;
        }
      }
    }
  }

  if (authentication != AuthRequired || !(types & (AuthBasic | AuthNTLM)) || authenticated) return true;

  // Credentials that got this answer are not kept for the next request.
  ForgetCredentials();
  Phase = RequestComplete;
  SendErrorPage(401, "Login/Password required.",
                "Processing your request requires authentication using your login and password.");
  if (types & AuthNTLM) {
    std::string value = "NTLM";
    const std::string encoded = challengeBuilt ? Base64Encode(challengeMessage, sizeof challengeMessage) : "";
    if (!encoded.empty()) {
      value += ' ';
      value += encoded;
      NtlmChallengeSent = true;
    }
    Response->Headers->AddSzA("WWW-Authenticate", value.c_str());
  }
  if (types & AuthBasic) {
    // The realm is a quoted string: a quote or backslash of the name is
    // escaped.
    std::string value = "Basic realm=\"";
    for (char c : Ansi(server->CopyServerName())) {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
    Response->Headers->AddSzA("WWW-Authenticate", value.c_str());
  }
  FinishResponse();
  return false;
}

HRESULT CWebUser::TestNTLMResponse(BSTR Password, VARIANT_BOOL* pVal) {
  if (!InUserAuthenticate) return ryn::ReportError(CLSID_WebUser, 30015);
  if (!pVal) return E_FAIL;
  std::string password = EncodeText(CP_ACP, Password, SysStringLen(Password));
  BYTE lm[kNtlmResponseLength], nt[kNtlmResponseLength];
  NtlmComputeResponses(password.c_str(), NtlmChallenge, lm, nt);
  // Both must match; compared in constant time.
  const bool lmMatches = CRYPTO_memcmp(lm, LmResponse, sizeof lm) == 0;
  const bool ntMatches = CRYPTO_memcmp(nt, NtResponse, sizeof nt) == 0;
  *pVal = lmMatches && ntMatches ? VARIANT_TRUE : VARIANT_FALSE;
  Wipe(password);
  OPENSSL_cleanse(lm, sizeof lm);
  OPENSSL_cleanse(nt, sizeof nt);
  return S_OK;
}
