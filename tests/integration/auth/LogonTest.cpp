// LogonUserA through PAM with a private configuration folder.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rynplat/security.h"
#include "rynplat/win.h"
#include "tests/integration/auth/PamFolder.h"

namespace {

struct Outcome {
  BOOL ok;
  DWORD error;
};

Outcome Logon(const char* user, const char* domain, const char* password, DWORD type = LOGON32_LOGON_NETWORK) {
  HANDLE token = reinterpret_cast<HANDLE>(1);
  SetLastError(0);
  const BOOL ok = LogonUserA(user, domain, password, type, LOGON32_PROVIDER_DEFAULT, &token);
  const DWORD error = GetLastError();
  if (ok) {
    EXPECT_NE(token, nullptr);
    EXPECT_TRUE(CloseHandle(token));
  } else {
    EXPECT_EQ(token, nullptr);
  }
  return {ok, error};
}

std::string ComputerName(bool lower) {
  WCHAR name[16];
  DWORD size = 16;
  EXPECT_TRUE(GetComputerNameW(name, &size));
  std::string s(name, name + size);
  if (lower)
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(LogonUser, AccountsOfThePamStack) {
  authtest::PamFolder pam;
  const std::string host = ComputerName(true);
  struct Case {
    const char* user;
    const char* domain;
    const char* password;
    bool accepted;
  } cases[] = {
      {"alice", "", "pa:ss", true},
      {"alice", nullptr, "pa:ss", true},
      {"alice", ".", "pa:ss", true},
      {"alice", host.c_str(), "pa:ss", true},  // the computer's name, any case
      {"alice", "OTHERDOMAIN", "pa:ss", false},
      {"alice", "", "pa:sS", false},
      {"alice", "", "", false},
      {"alice", "", nullptr, false},
      {"", "", "pa:ss", false},
      {"bob", "", "secret", false},  // the account stage refuses him
      {"carol", "", "pa:ss", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + (c.domain ? c.domain : "null") + " / " +
                 (c.password ? c.password : "null"));
    // The failure delay of the stack would take 20 seconds per refusal.
    const Outcome o = Logon(c.user, c.domain, c.password);
    EXPECT_EQ(o.ok != FALSE, c.accepted);
    EXPECT_EQ(o.error, c.accepted ? ERROR_SUCCESS : ERROR_LOGON_FAILURE);
  }
  // Only network logons with the default provider.
  EXPECT_EQ(Logon("alice", "", "pa:ss", 2).error, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LogonUserA("alice", "", "pa:ss", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Connection threads check passwords at once.
TEST(LogonUser, ConcurrentLogons) {
  authtest::PamFolder pam;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool right = (i + t) % 2 == 0;
        HANDLE token = nullptr;
        const BOOL ok = LogonUserA("alice", "", right ? "pa:ss" : "nope", LOGON32_LOGON_NETWORK,
                                   LOGON32_PROVIDER_DEFAULT, &token);
        if ((ok != FALSE) != right) ++wrong;
        if (token) CloseHandle(token);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
