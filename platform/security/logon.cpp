// Logons with a known password, checked by PAM.
#include <openssl/crypto.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "../win/kernel.h"
#include "rynplat/security.h"

namespace {

constexpr char kService[] = "rynweb";

// The token of an account that logged on; it only has to be closed.
class LogonToken final : public ryn::plat::KernelObject {};

struct Credentials {
  const char* user;
  const char* password;
};

void FreeAnswers(pam_response* answers, int count) {
  for (int i = 0; i < count; ++i) {
    if (answers[i].resp) {
      OPENSSL_cleanse(answers[i].resp, std::strlen(answers[i].resp));
      std::free(answers[i].resp);
    }
  }
  std::free(answers);
}

// Answers hidden prompts with the password and visible ones with the user
// name; messages get no answer. PAM takes the answers (and wipes and frees
// them); on a failure here the copies made so far are wiped and freed.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = credentials->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = credentials->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        FreeAnswers(answers, count);
        return PAM_CONV_ERR;
    }
    answers[i].resp = strdup(answer);
    if (!answers[i].resp) {
      FreeAnswers(answers, count);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// Replaces PAM's sleep after a failed check.
void NoFailDelay(int, unsigned, void*) {}

bool LocalDomain(const char* domain) {
  if (!domain || !*domain || std::strcmp(domain, ".") == 0) return true;
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return false;
  if (std::strlen(domain) != size) return false;
  for (DWORD i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(domain[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (name[i] != c) return false;
  }
  return true;
}

// PAM modules keep process-wide state of their own (the audit library among
// them) without locking it, so one check runs at a time.
std::mutex g_PamLock;

bool PamAccepts(const char* user, const char* password) {
  std::lock_guard<std::mutex> lock(g_PamLock);
  Credentials credentials{user, password};
  const pam_conv conversation{Converse, &credentials};
  pam_handle_t* pam = nullptr;
  const char* folder = std::getenv("RYN_PAM_CONFDIR");
  int status = folder && *folder ? pam_start_confdir(kService, user, &conversation, folder, &pam)
                                 : pam_start(kService, user, &conversation, &pam);
  if (status != PAM_SUCCESS) {
    if (pam) pam_end(pam, status);
    return false;
  }
  status = pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  if (status == PAM_SUCCESS) status = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pam, status);
  return status == PAM_SUCCESS;
}

}  // namespace

extern "C" {

RYNPLAT_API BOOL WINAPI LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD logonType, DWORD logonProvider,
                                   HANDLE* token) {
  if (token) *token = nullptr;
  if (!token || logonType != LOGON32_LOGON_NETWORK || logonProvider != LOGON32_PROVIDER_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!user || !*user || !password || !*password || !LocalDomain(domain) || !PamAccepts(user, password)) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  *token = ryn::plat::InsertHandle(std::make_shared<LogonToken>());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
