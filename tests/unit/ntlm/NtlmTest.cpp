// NTLM version 1 responses and the network logon against an account file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/Ntlm.h"

namespace {

std::vector<BYTE> Hex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const BYTE* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

const std::vector<BYTE> kChallenge = Hex("0123456789abcdef");

struct Responses {
  std::string lm, nt;
};

Responses Compute(const char* password, const std::vector<BYTE>& challenge = kChallenge) {
  BYTE lm[24], nt[24];
  NtlmComputeResponses(password, challenge.data(), lm, nt);
  return {ToHex(lm, 24), ToHex(nt, 24)};
}

// The response of a 16-byte hash given in hex, padded to 21 bytes.
std::string ResponseOfHash(const std::string& hash16) {
  std::vector<BYTE> hash = Hex(hash16);
  hash.resize(21, 0);
  BYTE r[24];
  NtlmDesResponse(hash.data(), kChallenge.data(), r);
  return ToHex(r, 24);
}

// The published NTLMv1 example: password "Password", challenge
// 0123456789abcdef; LM hash e52cac67..., NT hash a4f49c40....
TEST(NtlmResponses, PublishedVectors) {
  EXPECT_EQ(ResponseOfHash("e52cac67419a9a224a3b108f3fa6cb6d"), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(ResponseOfHash("a4f49c406510bdcab6824ee7c30fd852"), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  Responses r = Compute("Password");
  EXPECT_EQ(r.lm, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(r.nt, "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtlmResponses, DesKeySpreadsBitsWithOddParity) {
  struct Case {
    const char* key7;
    const char* key8;
  } cases[] = {
      {"00000000000000", "0101010101010101"},
      {"ffffffffffffff", "fefefefefefefefe"},
      {"0123456789abcd", "0191d0ad794cae9b"},
      {"80000000000001", "8001010101010102"},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> k7 = Hex(c.key7);
    std::array<BYTE, 8> k8 = NtlmMakeDesKey(k7.data(), nullptr);
    EXPECT_EQ(ToHex(k8.data(), 8), c.key8) << c.key7;
  }
}

// Hash values from an independent MD4 (RFC 1320 vectors checked) over the
// password bytes widened to 16-bit code units.
TEST(NtlmResponses, PasswordConversions) {
  // Empty: LM of two all-zero keys, NT of MD4 over nothing.
  Responses empty = Compute("");
  EXPECT_EQ(empty.lm, ResponseOfHash("aad3b435b51404eeaad3b435b51404ee"));
  EXPECT_EQ(empty.nt, ResponseOfHash("31d6cfe0d16ae931b73c59d7e0c089c0"));
  EXPECT_EQ(Compute(nullptr).nt, empty.nt);

  // ASCII case: same LM, different NT.
  Responses lower = Compute("password");
  EXPECT_EQ(lower.nt, ResponseOfHash("8846f7eaee8fb117ad06bdd830b7586c"));
  EXPECT_EQ(lower.lm, Compute("PASSWORD").lm);
  EXPECT_EQ(lower.lm, Compute("Password").lm);
  EXPECT_NE(lower.nt, Compute("Password").nt);

  // LM takes exactly 14 bytes; NT takes all of them.
  Responses fourteen = Compute("abcdefghijklmn");
  EXPECT_EQ(fourteen.lm, Compute("abcdefghijklmnXYZ").lm);
  EXPECT_NE(fourteen.nt, Compute("abcdefghijklmnXYZ").nt);
  EXPECT_NE(fourteen.lm, Compute("abcdefghijklmo").lm);
  EXPECT_NE(fourteen.lm, Compute("abcdefghijklm").lm);

  // Outside ASCII the NT hash takes the UTF-16 text of the password's ANSI
  // form: U+00E9 and U+00C9 are one code unit each (MD4 of E9 00 and of
  // C9 00), while the LM hash upper-cases only ASCII letters and keeps the
  // two bytes of each.
  EXPECT_EQ(Compute("\xC3\xA9").nt, ResponseOfHash("e77286d072c7858e9110cc3a011d2ac8"));
  EXPECT_EQ(Compute("\xC3\x89").nt, ResponseOfHash("7be137ba2d19211aafdb72ddd94d66ba"));
  EXPECT_NE(Compute("\xC3\xA9").lm, Compute("\xC3\x89").lm);
  EXPECT_EQ(Compute("a\xC3\xA9").lm, Compute("A\xC3\xA9").lm);
  // A byte that is no UTF-8 is its escape code unit U+DC80 + (byte - 0x80),
  // as the BSTR it came from held it (MD4 of E9 DC).
  EXPECT_EQ(Compute("\xE9").nt, ResponseOfHash("2877ae821927418ffce64a93cdff7427"));
  // Four-byte characters (two code units each) across the internal pieces
  // of the decoding, which never split a sequence.
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "x\xF0\x9F\x98\x80";
  EXPECT_EQ(Compute(emoji.c_str()).nt, ResponseOfHash("a6c8f445e786fc03452915bd4624f63d"));

  // A long password crosses the internal chunks of the NT hash.
  std::string longPassword;
  for (int i = 0; i < 20; ++i) longPassword += "0123456789";
  EXPECT_EQ(Compute(longPassword.c_str()).nt, ResponseOfHash("4f361e097677c7fbf32b611f2338c197"));
}

TEST(NtlmLogonRequest, LayoutAndTruncation) {
  std::string user(300, 'u');
  user[255] = 'Z';
  user[256] = 'Q';
  std::vector<BYTE> nt(24, 0xAA), lm(24, 0xBB);
  NtlmLogonRequest req;
  NtlmBuildLogonRequest(req, user.c_str(), "DOM\xC3\xA9", kChallenge.data(), nt.data(), lm.data());
  const MSV1_0_LM20_LOGON& l = req.Logon;
  EXPECT_EQ(l.MessageType, MsV1_0Lm20Logon);
  EXPECT_EQ(l.UserName.Length, 512);
  EXPECT_EQ(l.UserName.MaximumLength, 512);
  EXPECT_EQ(l.UserName.Buffer, req.UserName);
  EXPECT_EQ(req.UserName[255], u'Z');
  EXPECT_EQ(l.LogonDomainName.Length, 8);
  EXPECT_EQ(l.LogonDomainName.MaximumLength, 512);
  EXPECT_EQ(l.LogonDomainName.Buffer, req.DomainName);
  EXPECT_EQ(req.DomainName[3], char16_t{0xE9});
  EXPECT_EQ(req.DomainName[4], 0);
  EXPECT_EQ(l.Workstation.MaximumLength, 32);
  EXPECT_EQ(l.Workstation.Buffer, req.Workstation);
  WCHAR name[16];
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(l.Workstation.Length, size * 2);
  EXPECT_EQ(std::u16string(req.Workstation), std::u16string(name));
  EXPECT_EQ(ToHex(l.ChallengeToClient, 8), "0123456789abcdef");
  EXPECT_EQ(l.CaseSensitiveChallengeResponse.Length, 24);
  EXPECT_EQ(l.CaseSensitiveChallengeResponse.MaximumLength, 128);
  EXPECT_EQ(reinterpret_cast<BYTE*>(l.CaseSensitiveChallengeResponse.Buffer), req.CaseSensitiveResponse);
  EXPECT_EQ(req.CaseSensitiveResponse[23], 0xAA);
  EXPECT_EQ(reinterpret_cast<BYTE*>(l.CaseInsensitiveChallengeResponse.Buffer), req.CaseInsensitiveResponse);
  EXPECT_EQ(req.CaseInsensitiveResponse[23], 0xBB);
  EXPECT_EQ(req.CaseInsensitiveResponse[24], 0);
  EXPECT_EQ(l.ParameterControl, 0x30u);
  EXPECT_EQ(req.LocalGroups.GroupCount, 0u);
  EXPECT_EQ(std::string(req.Source.SourceName, 8), "Tarvolex");
  EXPECT_EQ(req.Source.SourceIdentifier.LowPart, 0u);

  // The 256 code units never end in half a surrogate pair.
  std::string pair = std::string(255, 'a') + "\xF0\x9F\x98\x80";
  NtlmBuildLogonRequest(req, pair.c_str(), "", kChallenge.data(), nt.data(), lm.data());
  EXPECT_EQ(req.Logon.UserName.Length, 510);
  EXPECT_EQ(req.Logon.LogonDomainName.Length, 0);
}

// A message of `size` bytes with the type byte and security buffers set.
struct Message {
  std::vector<BYTE> bytes;
  explicit Message(size_t size, BYTE type) : bytes(size, 0) {
    std::memcpy(bytes.data(), "NTLMSSP", 8);
    bytes[8] = type;
  }
  Message& Buffer(size_t field, uint16_t length, uint32_t offset) {
    bytes[field] = static_cast<BYTE>(length);
    bytes[field + 1] = static_cast<BYTE>(length >> 8);
    for (int i = 0; i < 4; ++i) bytes[field + 4 + i] = static_cast<BYTE>(offset >> (8 * i));
    return *this;
  }
  Message& Put(size_t at, const std::string& data) {
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size());
    std::memcpy(bytes.data() + at, data.data(), data.size());
    return *this;
  }
  NtlmMessageType Parse(NtlmMessage* out) const { return NtlmParseMessage(bytes.data(), bytes.size(), out); }
};

TEST(NtlmMessages, ChallengeMessageLayout) {
  BYTE m[kNtlmChallengeMessageLength];
  NtlmBuildChallengeMessage(kChallenge.data(), m);
  EXPECT_EQ(ToHex(m, sizeof m),
            "4e544c4d53535000"   // "NTLMSSP" and a zero byte
            "02000000"           // type 2
            "0000000028000000"   // empty target name at offset 40
            "01820000"           // flags 0x00008201
            "0123456789abcdef"   // the challenge
            "0000000000000000");  // context
}

TEST(NtlmMessages, NegotiateAndAuthenticateFields) {
  NtlmMessage m;
  // Negotiate: the domain in OEM bytes; the workstation only checked.
  EXPECT_EQ(Message(32, 1).Buffer(16, 4, 32).Buffer(24, 1, 36).Put(32, "D\xC3\xA9MW").Parse(&m),
            NtlmMessageType::Negotiate);
  EXPECT_EQ(m.OemDomain, "D\xC3\xA9M");
  EXPECT_EQ(Message(32, 1).Buffer(24, 1, 32).Parse(&m), NtlmMessageType::Malformed);
  EXPECT_EQ(Message(31, 1).Parse(&m), NtlmMessageType::Malformed);
  // Only the type's first byte counts; another type is malformed.
  Message typed(32, 1);
  typed.bytes[9] = 7;
  EXPECT_EQ(typed.Parse(&m), NtlmMessageType::Negotiate);
  EXPECT_EQ(Message(64, 2).Parse(&m), NtlmMessageType::Malformed);

  // Authenticate: UTF-16LE names up to a zero character, LM at most 24
  // bytes zero-filled, NT cut to or filled up to 24.
  const std::string lm(24, '\x11'), nt(30, '\x22');
  Message a(64, 3);
  a.Put(64, std::string("D\0O\0", 4)).Put(68, std::string("a\0l\0\0\0x\0", 8)).Put(76, lm).Put(100, nt);
  a.Buffer(28, 4, 64).Buffer(36, 8, 68).Buffer(12, 24, 76).Buffer(20, 30, 100);
  ASSERT_EQ(a.Parse(&m), NtlmMessageType::Authenticate);
  EXPECT_EQ(m.Domain, u"DO");
  EXPECT_EQ(m.User, u"al");
  EXPECT_EQ(ToHex(m.LmResponse, 24), std::string(48, '1'));
  EXPECT_EQ(ToHex(m.NtResponse, 24), std::string(48, '2'));
  a.Buffer(12, 3, 76).Buffer(20, 0, 0);
  ASSERT_EQ(a.Parse(&m), NtlmMessageType::Authenticate);
  EXPECT_EQ(ToHex(m.LmResponse, 24), "111111" + std::string(42, '0'));
  EXPECT_EQ(ToHex(m.NtResponse, 24), std::string(48, '0'));

  struct Case {
    size_t field;
    uint16_t length;
    uint32_t offset;
  } malformed[] = {
      {12, 25, 76},          // LM longer than 24 bytes
      {20, 31, 100},         // NT beyond the end
      {28, 1, 130},          // domain starts at the end
      {36, 16, 0xFFFFFFF8},  // offset plus length wraps in 32 bits
  };
  for (const Case& c : malformed) {
    Message bad = a;
    bad.Buffer(c.field, c.length, c.offset);
    EXPECT_EQ(bad.Parse(&m), NtlmMessageType::Malformed) << c.field;
    EXPECT_TRUE(m.User.empty() && m.Domain.empty());
  }
  Message shortOne(63, 3);
  EXPECT_EQ(shortOne.Parse(&m), NtlmMessageType::Malformed);
}

TEST(NtlmPlatform, ComputerName) {
  WCHAR name[16];
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  ASSERT_LE(size, 15u);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected;
  for (char* p = host; *p && *p != '.' && expected.size() < 15; ++p) expected += static_cast<char>(toupper(*p));
  std::string got(name, name + size);
  EXPECT_EQ(got, expected);
  DWORD small = size;  // no room for the terminator
  EXPECT_FALSE(GetComputerNameW(name, &small));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, size + 1);
}

TEST(NtlmPlatform, SetPrivilegeControlsTrustedLogonRegistration) {
  LSA_STRING name{8, 9, const_cast<char*>("Tarvolex")};
  HANDLE lsa = nullptr;
  LSA_OPERATIONAL_MODE mode;
  EXPECT_FALSE(SetPrivilege(nullptr, "SeNoSuchPrivilege", TRUE));

  ASSERT_TRUE(SetPrivilege(nullptr, SE_TCB_NAME, FALSE));
  EXPECT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(lsa, nullptr);

  // An explicit token; one without the right to adjust is refused.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_FALSE(SetPrivilege(token, SE_TCB_NAME, TRUE));
  CloseHandle(token);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  EXPECT_TRUE(SetPrivilege(token, SE_TCB_NAME, TRUE));
  EXPECT_TRUE(CloseHandle(token));

  ASSERT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_SUCCESS);
  LSA_STRING package{6, 7, const_cast<char*>("MSV1_0")};
  ULONG id = 0;
  EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &id), STATUS_SUCCESS);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
}

// Hashes: a4f49c40... is the NT hash of "Password", 8846f7ea... of "password".
const char kAccounts[] =
    "# test accounts\n"
    "alice:1000:E52CAC67419A9A224A3B108F3FA6CB6D:A4F49C406510BDCAB6824EE7C30FD852:[U          ]:LCT-5F000000:\n"
    "carol:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[DU         ]:LCT-5F000000:\n"
    "dave:1002:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:a4f49c406510bdcab6824ee7c30fd852:[UL         ]:LCT-5F000000:\n"
    "eve:1003:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:[NU         ]:LCT-5F000000:\n"
    "ws1$:1004:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[W          ]:LCT-5F000000:\n"
    "srv$:1005:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[S          ]:LCT-5F000000:\n"
    "j\xC3\xB6rg:1006:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-5F000000:\n"
    "oldstyle:1007:E52CAC67419A9A224A3B108F3FA6CB6D:A4F49C406510BDCAB6824EE7C30FD852:Old Style:/home/old:/bin/sh\n";

class NtlmLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ntlm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/smbpasswd";
    FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kAccounts, f);
    std::fclose(f);
    setenv("RYN_SMBPASSWD_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RYN_SMBPASSWD_FILE");
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  static bool Logon(const char* user, const char* password, const char* domain = "WORKGROUP") {
    BYTE lm[24], nt[24];
    NtlmComputeResponses(password, kChallenge.data(), lm, nt);
    return NtNetworkLogon(user, domain, kChallenge.data(), nt, lm);
  }

  std::string dir_, path_;
};

TEST_F(NtlmLogon, AccountsOfTheFile) {
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {"alice", "Password", true},
      {"ALICE", "Password", true},   // names ignore ASCII case
      {"alice", "password", false},  // the NT response is case-sensitive
      {"alice", "", false},
      {"bob", "Password", false},    // no such account
      {"", "Password", false},
      {"carol", "Password", false},  // disabled
      {"dave", "Password", false},   // locked
      {"eve", "", false},            // no hash: no logon
      {"ws1$", "Password", false},   // workstation trust account, not allowed by the request
      {"srv$", "Password", true},    // server trust account, allowed by the request
      {"j\xC3\xB6rg", "password", true},  // U+00F6, found as UTF-8 in the file
      {"j\xF6rg", "password", false},      // a lone byte 0xF6 is no such name
      {"oldstyle", "Password", true},
      {"test accounts", "Password", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Logon(c.user, c.password), c.accepted) << c.user << " / " << c.password;
  // Another challenge gives other responses that are checked against it.
  std::vector<BYTE> other = Hex("1122334455667788");
  BYTE lm[24], nt[24];
  NtlmComputeResponses("Password", other.data(), lm, nt);
  EXPECT_TRUE(NtNetworkLogon("alice", "", other.data(), nt, lm));
  EXPECT_FALSE(NtNetworkLogon("alice", "", kChallenge.data(), nt, lm));
}

TEST_F(NtlmLogon, OnlyTheNtResponseCounts) {
  BYTE lm[24], nt[24];
  NtlmComputeResponses("Password", kChallenge.data(), lm, nt);
  BYTE wrong[24] = {};
  EXPECT_FALSE(NtNetworkLogon("alice", "WORKGROUP", kChallenge.data(), wrong, lm));
  EXPECT_TRUE(NtNetworkLogon("alice", "WORKGROUP", kChallenge.data(), nt, wrong));
}

TEST_F(NtlmLogon, MissingOrUnsetFileFailsEveryAccount) {
  ASSERT_TRUE(Logon("alice", "Password"));
  setenv("RYN_SMBPASSWD_FILE", (dir_ + "/absent").c_str(), 1);
  EXPECT_FALSE(Logon("alice", "Password"));
  unsetenv("RYN_SMBPASSWD_FILE");
  EXPECT_FALSE(Logon("alice", "Password"));
}

// The statuses the authority answers, and its checks of the block.
TEST_F(NtlmLogon, LsaStatusesAndBlockChecks) {
  ASSERT_TRUE(SetPrivilege(nullptr, SE_TCB_NAME, TRUE));
  LSA_STRING name{8, 9, const_cast<char*>("Tarvolex")};
  HANDLE lsa = nullptr;
  LSA_OPERATIONAL_MODE mode;
  ASSERT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_SUCCESS);

  struct Result {
    NTSTATUS status, sub;
  };
  auto logon = [&](NtlmLogonRequest& req, ULONG length, ULONG package = 2) {
    void* profile = nullptr;
    ULONG profileLength = 0;
    LUID id{};
    HANDLE token = nullptr;
    QUOTA_LIMITS quotas;
    NTSTATUS sub = -1;
    NTSTATUS status = LsaLogonUser(lsa, &name, Network, package, &req, length, &req.LocalGroups, &req.Source,
                                   &profile, &profileLength, &id, &token, &quotas, &sub);
    if (status == STATUS_SUCCESS) {
      EXPECT_NE(profile, nullptr);
      EXPECT_EQ(profileLength, sizeof(MSV1_0_LM20_LOGON_PROFILE));
      EXPECT_NE(id.LowPart, 0u);
      EXPECT_TRUE(CloseHandle(token));
      EXPECT_EQ(LsaFreeReturnBuffer(profile), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(profile, nullptr);
      EXPECT_EQ(token, nullptr);
    }
    return Result{status, sub};
  };
  auto request = [&](NtlmLogonRequest& req, const char* user, const char* password) {
    BYTE lm[24], nt[24];
    NtlmComputeResponses(password, kChallenge.data(), lm, nt);
    NtlmBuildLogonRequest(req, user, "", kChallenge.data(), nt, lm);
  };

  NtlmLogonRequest req;
  request(req, "alice", "Password");
  Result r = logon(req, sizeof req);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.sub, STATUS_SUCCESS);
  EXPECT_EQ(logon(req, sizeof req, 3).status, STATUS_NO_SUCH_PACKAGE);

  request(req, "alice", "wrong");
  r = logon(req, sizeof req);
  EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
  EXPECT_EQ(r.sub, STATUS_WRONG_PASSWORD);
  request(req, "nobody", "Password");
  r = logon(req, sizeof req);
  EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
  EXPECT_EQ(r.sub, STATUS_NO_SUCH_USER);
  request(req, "carol", "Password");
  r = logon(req, sizeof req);
  EXPECT_EQ(r.status, STATUS_ACCOUNT_RESTRICTION);
  EXPECT_EQ(r.sub, STATUS_ACCOUNT_DISABLED);

  // Strings must lie inside the submitted block.
  request(req, "alice", "Password");
  EXPECT_EQ(logon(req, offsetof(NtlmLogonRequest, UserName) + 4).status, STATUS_INVALID_PARAMETER);
  NtlmLogonRequest moved = req;  // its buffers still point into req
  EXPECT_EQ(logon(moved, sizeof moved).status, STATUS_INVALID_PARAMETER);
  req.Logon.UserName.Length = 514;
  EXPECT_EQ(logon(req, sizeof req).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(logon(req, sizeof(MSV1_0_LM20_LOGON) - 1).status, STATUS_INVALID_PARAMETER);

  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
  request(req, "alice", "Password");
  EXPECT_EQ(logon(req, sizeof req).status, STATUS_INVALID_HANDLE);
}

// Connection threads log on at once; enabling the privilege on one thread
// must never make another one's registration fail.
TEST_F(NtlmLogon, ConcurrentLogons) {
  std::vector<std::thread> threads;
  std::atomic<int> wrongResults{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        bool right = (i + t) % 2 == 0;
        if (Logon("alice", right ? "Password" : "nope") != right) ++wrongResults;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongResults.load(), 0);
}

}  // namespace
