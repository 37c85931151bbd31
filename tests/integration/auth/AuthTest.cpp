// Authentication through a started server in each threading mode: Basic and
// NTLM with curl, the account checks behind UseNTAuthentication (an
// smbpasswd file for NTLM, a private PAM stack for Basic), client
// certificates over TLS, and the NTLM messages through raw sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/Ntlm.h"
#include "rynwebcert_i.h"
#include "tests/integration/auth/PamFolder.h"
#include "tests/integration/http/HttpServer.h"
#include "tests/integration/http/TestCertificate.h"
#include "tests/integration/tls/TlsHarness.h"

using namespace httptest;

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // The block decoder counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && !out.empty(); --i) out.pop_back();
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

void PutBuffer(std::string& m, size_t field, const std::string& data) {
  const auto length = static_cast<uint16_t>(data.size());
  const auto offset = static_cast<uint32_t>(m.size());
  for (size_t i = 0; i < 2; ++i) m[field + i] = m[field + 2 + i] = static_cast<char>(length >> (8 * i));
  for (size_t i = 0; i < 4; ++i) m[field + 4 + i] = static_cast<char>(offset >> (8 * i));
  m += data;
}

std::string Negotiate() {
  std::string m("NTLMSSP\0\1\0\0\0\x07\x82\0\0", 16);
  m.resize(32, '\0');
  return m;
}

std::string Utf16(const std::string& ascii) {
  std::string s;
  for (char c : ascii) s += std::string{c, '\0'};
  return s;
}

// An authenticate message with the responses as given.
std::string Authenticate(const std::string& user, const std::string& lm, const std::string& nt) {
  std::string m("NTLMSSP\0\3\0\0\0", 12);
  m.resize(64, '\0');
  PutBuffer(m, 28, Utf16("WORKGROUP"));
  PutBuffer(m, 36, Utf16(user));
  PutBuffer(m, 12, lm);
  PutBuffer(m, 20, nt);
  return m;
}

// The responses of a password to the challenge of a challenge message.
std::string Respond(const std::string& challengeMessage, const char* user, const char* password) {
  BYTE lm[24], nt[24];
  NtlmComputeResponses(password, reinterpret_cast<const BYTE*>(challengeMessage.data() + 24), lm, nt);
  return Authenticate(user, std::string(reinterpret_cast<char*>(lm), 24), std::string(reinterpret_cast<char*>(nt), 24));
}

std::string Request(const std::string& authorization = "", const std::string& path = "/doc.txt") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
         (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
}

std::vector<std::string> All(const Response& r, const std::string& name) {
  std::vector<std::string> values;
  auto range = r.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

// The challenge message of a 401 answer, or empty.
std::string ChallengeOf(const Response& r) {
  for (const std::string& v : All(r, "www-authenticate"))
    if (v.rfind("NTLM ", 0) == 0) return Unbase64(v.substr(5));
  return {};
}

std::string Text(BSTR b) { return Narrow(b); }

// What the host saw in one UserAuthenticate.
struct Seen {
  LONG type = 0;
  std::string login, password, domain;
  VARIANT_BOOL rightPassword = 0, wrongPassword = 0;
  HRESULT outside = S_OK;
  std::string lm, nt;
};

const char kAccounts[] =
    "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[U          ]:LCT-5F000000:\n"
    "carol:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:A4F49C406510BDCAB6824EE7C30FD852:[DU         ]:LCT-5F000000:\n";

class Auth : public ::testing::TestWithParam<ThreadTypes> {
 protected:
  void SetUp() override {
    accounts_ = files_.Write("smbpasswd", kAccounts);
    ::setenv("RYN_SMBPASSWD_FILE", accounts_.c_str(), 1);
    host_.SetHook([this](EventCall& call) { OnEvent(call); });
  }
  void TearDown() override {
    server_.reset();
    // A connection thread may still be inside an event of the host.
    for (int i = 0; i < kWaitMs / 10 && host_.refs.load() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(host_.refs.load(), 1u);
    ::unsetenv("RYN_SMBPASSWD_FILE");
  }

  void Start(LONG authentication, LONG types, std::function<void(IrynWebServerCom*)> more = {}) {
    server_ = std::make_unique<HttpServer>(ServerOptions{GetParam(), false, &host_, [=](IrynWebServerCom* s) {
                                                           s->put_Authentication(static_cast<WebAuthentications>(authentication));
                                                           s->put_AuthenticationType(static_cast<WebAuthenticationTypes>(types));
                                                           if (more) more(s);
                                                         }});
    ASSERT_EQ(server_->StartResult(), S_OK);
    server_->Root().Write("doc.txt", "0123456789");
    server_->OnServerThread([this](IrynWebServerCom* s) {
      CBstrString name;
      s->get_ServerName(name.Receive());
      realm_ = "Basic realm=\"" + Narrow(name) + "\"";
    });
  }

  // The host: allows (or leaves the preset), turns the account check on,
  // and records what it sees.
  void OnEvent(EventCall& call) {
    const std::string name = call.name;
    if (name == "UserAuthenticate") {
      Seen s;
      s.type = call.value;
      CBstrString text;
      call.user->get_Login(text.Receive());
      s.login = Text(text);
      call.user->get_Password(text.Receive());
      s.password = Text(text);
      call.user->get_Domain(text.Receive());
      s.domain = Text(text);
      call.user->TestNTLMResponse(CBstrString("Password"), &s.rightPassword);
      call.user->TestNTLMResponse(CBstrString("password"), &s.wrongPassword);
      auto* impl = static_cast<CWebUser*>(call.user);
      s.lm.assign(reinterpret_cast<char*>(impl->LmResponse), 24);
      s.nt.assign(reinterpret_cast<char*>(impl->NtResponse), 24);
      if (allow_) *call.action = Allow;
      if (useNT_) call.user->put_UseNTAuthentication(VARIANT_TRUE);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(s);
    } else if (name == "RequestDone" || name == "UserDisconnected") {
      CBstrString login, password;
      call.user->get_Login(login.Receive());
      call.user->get_Password(password.Receive());
      ryn::ComPtr<IDispatch> certificate;
      call.user->get_Certificate(&certificate);
      std::string subject;
      ryn::ComPtr<ICertificate> cert;
      if (certificate && SUCCEEDED(certificate->QueryInterface(IID_ICertificate, reinterpret_cast<void**>(&cert)))) {
        CBstrString text;
        cert->get_Subject(text.Receive());
        subject = Text(text);
      }
      // Outside the NTLM event the test is refused.
      VARIANT_BOOL result = 0;
      const HRESULT outside = call.user->TestNTLMResponse(CBstrString("Password"), &result);
      std::lock_guard<std::mutex> lock(mutex_);
      (name == "RequestDone" ? done_ : disconnected_).push_back(Text(login) + "|" + Text(password) + "|" + subject);
      outside_ = outside;
    }
  }
  std::vector<Seen> SeenEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::string> Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  std::vector<std::string> Disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }
  HRESULT Outside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outside_;
  }

  // curl's final status for one transfer, with its headers in `headers`.
  std::string Curl(std::vector<std::string> args, const std::string& headers = "") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-o", files_.Path + "/out", "-w", "%{http_code}"};
    if (!headers.empty()) argv.insert(argv.end(), {"-D", headers});
    argv.insert(argv.end(), args.begin(), args.end());
    harness::Command r = harness::Run(argv, "", 60);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return r.Output;
  }
  std::string Url(const char* scheme = "http") { return httptest::Url(*server_, "/doc.txt", scheme); }

  EventHost host_;
  std::unique_ptr<HttpServer> server_;
  TempFolder files_;
  std::string accounts_;
  std::string realm_;  // the Basic challenge with the server's name
  std::atomic<bool> allow_{true};
  std::atomic<bool> useNT_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::string> done_, disconnected_;
  HRESULT outside_ = S_OK;
};

TEST_P(Auth, BasicWithCurl) {
  Start(AuthRequired, AuthBasic);
  EXPECT_EQ(Curl({"-u", "alice:pa:ss", Url()}), "200");
  ASSERT_EQ(SeenEvents().size(), 1u);
  EXPECT_EQ(SeenEvents()[0].type, AuthBasic);
  EXPECT_EQ(SeenEvents()[0].login, "alice");
  EXPECT_EQ(SeenEvents()[0].password, "pa:ss");  // the colons after the first are the password's
  EXPECT_EQ(SeenEvents()[0].domain, "");
  ASSERT_EQ(Done().size(), 1u);
  EXPECT_EQ(Done()[0], "alice|pa:ss|");
  EXPECT_EQ(Outside(), static_cast<HRESULT>(0x800A753F));  // 30015 outside the NTLM event

  const std::string headers = files_.Path + "/headers";
  EXPECT_EQ(Curl({Url()}, headers), "401");
  const std::string head = testcerts::ReadFile(headers);
  EXPECT_NE(head.find("WWW-Authenticate: " + realm_ + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("NTLM"), std::string::npos) << head;
  EXPECT_EQ(SeenEvents().size(), 1u);  // no credentials, no event

  // The host that leaves the preset refuses Basic.
  allow_ = false;
  EXPECT_EQ(Curl({"-u", "alice:pa:ss", Url()}), "401");
}

TEST_P(Auth, BothSchemesChallengeNtlmFirst) {
  Start(AuthRequired, AuthBasic | AuthNTLM);
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send(Request()));
  const Response r = c.Next();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(All(r, "www-authenticate"), (std::vector<std::string>{"NTLM", realm_}));
  EXPECT_NE(r.body.find("Login/Password required."), std::string::npos) << r.body;
  // Credentials in another scheme are none at all; the connection stays.
  ASSERT_TRUE(c.Send(Request("Digest x")));
  EXPECT_EQ(c.Next().status, 401);
}

TEST_P(Auth, NtlmWithCurlAndTheAccountFile) {
  Start(AuthRequired, AuthNTLM);
  useNT_ = true;
  EXPECT_EQ(Curl({"--ntlm", "-u", "alice:Password", Url()}), "200");
  ASSERT_EQ(SeenEvents().size(), 1u);
  const Seen s = SeenEvents()[0];
  EXPECT_EQ(s.type, AuthNTLM);
  EXPECT_EQ(s.login, "alice");
  EXPECT_EQ(s.rightPassword, VARIANT_TRUE);
  EXPECT_EQ(s.wrongPassword, VARIANT_FALSE);
  // One 401 with the challenge, then the answer on the same connection.
  EXPECT_EQ(host_.Count("RequestHeaders"), 2u);
  EXPECT_EQ(host_.Count("RequestDone"), 1u);
  EXPECT_EQ(host_.Count("UserConnected"), 1u);

  EXPECT_EQ(Curl({"--ntlm", "-u", "alice:password", Url()}), "401");
  EXPECT_EQ(Curl({"--ntlm", "-u", "carol:Password", Url()}), "401");  // disabled
  EXPECT_EQ(host_.Count("RequestDone"), 1u);
  ASSERT_TRUE(server_->WaitForUsers(0));
  // Refused credentials are not kept.
  for (const std::string& d : Disconnected()) EXPECT_TRUE(d == "||" || d == "alice||") << d;
  EXPECT_EQ(Disconnected().back(), "||");
}

TEST_P(Auth, BasicThroughPam) {
  authtest::PamFolder pam;
  Start(AuthRequired, AuthBasic);
  useNT_ = true;
  EXPECT_EQ(Curl({"-u", "alice:pa:ss", Url()}), "200");
  EXPECT_EQ(Curl({"-u", "alice:wrong", Url()}), "401");
  EXPECT_EQ(Curl({"-u", "bob:secret", Url()}), "401");  // refused by the account stage
  EXPECT_EQ(Curl({"-u", "alice:", Url()}), "401");
  EXPECT_EQ(Curl({"-u", ":pa:ss", Url()}), "401");
  EXPECT_EQ(Done(), std::vector<std::string>{"alice|pa:ss|"});
  ASSERT_TRUE(server_->WaitForUsers(0));
  ASSERT_EQ(Disconnected().size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(Disconnected()[i], "||") << i;
}

// The NTLM messages on the wire: the challenge's fields and its use by
// TestNTLMResponse, a fresh challenge per negotiate, the stored responses,
// malformed tokens, and responses to no challenge.
TEST_P(Auth, NtlmMessagesOnRawSockets) {
  Start(AuthRequired, AuthNTLM);
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send(Request("  nTlM " + Base64(Negotiate()))));
  Response r = c.Next();
  ASSERT_EQ(r.status, 401);
  ASSERT_EQ(All(r, "www-authenticate").size(), 1u);
  EXPECT_EQ(All(r, "www-authenticate")[0].size(), 5u + 56u);
  const std::string challenge = ChallengeOf(r);
  ASSERT_EQ(challenge.size(), 40u);
  EXPECT_EQ(challenge.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Le32(challenge, 8), 2u);
  EXPECT_EQ(Le32(challenge, 16), 40u);
  EXPECT_EQ(Le32(challenge, 20), 0x00008201u);

  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Respond(challenge, "alice", "Password")))));
  EXPECT_EQ(c.Next().status, 200);
  ASSERT_EQ(SeenEvents().size(), 1u);
  EXPECT_EQ(SeenEvents()[0].rightPassword, VARIANT_TRUE);
  EXPECT_EQ(SeenEvents()[0].wrongPassword, VARIANT_FALSE);
  EXPECT_EQ(SeenEvents()[0].domain, "WORKGROUP");

  // A second negotiate gets another challenge.
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Negotiate()))));
  const std::string second = ChallengeOf(c.Next());
  ASSERT_EQ(second.size(), 40u);
  EXPECT_NE(second.substr(24, 8), challenge.substr(24, 8));

  // NT responses of 0 and of 30 bytes: 24 zeros, and the first 24.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += static_cast<char>('A' + i);
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Authenticate("alice", "", "")))));
  EXPECT_EQ(c.Next().status, 200);
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Authenticate("alice", std::string(24, 'L'), thirty)))));
  EXPECT_EQ(c.Next().status, 200);
  ASSERT_EQ(SeenEvents().size(), 3u);
  EXPECT_EQ(SeenEvents()[1].nt, std::string(24, '\0'));
  EXPECT_EQ(SeenEvents()[1].lm, std::string(24, '\0'));
  EXPECT_EQ(SeenEvents()[1].rightPassword, VARIANT_FALSE);
  EXPECT_EQ(SeenEvents()[2].nt, thirty.substr(0, 24));
  EXPECT_EQ(SeenEvents()[2].lm, std::string(24, 'L'));

  // An LM response of 25 bytes: 400, and the connection closes.
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Authenticate("alice", std::string(25, 'L'), "")))));
  EXPECT_EQ(c.Next().status, 400);
  EXPECT_TRUE(c.ReadToClose());
  EXPECT_EQ(SeenEvents().size(), 3u);

  // Responses on a connection that was never challenged prove nothing.
  RawClient fresh(server_->Port());
  ASSERT_TRUE(fresh.Send(Request("NTLM " + Base64(Respond(second, "alice", "Password")))));
  r = fresh.Next();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(All(r, "www-authenticate"), std::vector<std::string>{"NTLM"});
  EXPECT_EQ(SeenEvents().size(), 3u);

  struct Bad {
    const char* name;
    std::string token;
  } const bad[] = {
      {"too short", Base64(Negotiate().substr(0, 31))},
      {"another type", Base64(std::string("NTLMSSP\0\2", 9) + std::string(40, '\0'))},
      {"not base64", "!!!!"},
      {"type 3 too short", Base64(Authenticate("a", "", "").substr(0, 63))},
  };
  for (const Bad& b : bad) {
    RawClient one(server_->Port());
    ASSERT_TRUE(one.Send(Request("NTLM " + b.token)));
    EXPECT_EQ(one.Next().status, 400) << b.name;
    EXPECT_TRUE(one.ReadToClose()) << b.name;
  }
}

// Optional authentication: the negotiate gets no challenge, and the host's
// refusal of NTLM credentials keeps them for it.
TEST_P(Auth, OptionalNtlm) {
  Start(AuthOptional, AuthNTLM);
  allow_ = false;
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Negotiate()))));
  const Response r = c.Next();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("www-authenticate"));
  // No challenge went out: a type 3 gets no event.
  ASSERT_TRUE(c.Send(Request("NTLM " + Base64(Authenticate("alice", "", "")))));
  EXPECT_EQ(c.Next().status, 200);
  EXPECT_TRUE(SeenEvents().empty());
}

// ---------------------------------------------------------------------------
// Client certificates

// The engine makes a certificate object per request through the registry.
class ClientCertificates : public Auth {
 protected:
  void SetUp() override {
    Auth::SetUp();
    component_ = std::make_unique<CertificateComponent>();
    ASSERT_TRUE(component_->Registered());
  }
  std::unique_ptr<CertificateComponent> component_;
};

TEST_P(ClientCertificates, RequiredCertificate) {
  Start(AuthRequired, AuthCertificate, [](IrynWebServerCom* s) { ServeTestCertificate(s); });
  const auto& c = testcerts::Get();
  EXPECT_EQ(Curl({"--cacert", c.rootCert, "--cert", c.clientCert, "--key", c.clientKey, Url("https")}), "200");
  ASSERT_EQ(Done().size(), 1u);
  EXPECT_NE(Done()[0].find("rynweb test client"), std::string::npos) << Done()[0];
  ASSERT_EQ(SeenEvents().size(), 1u);
  EXPECT_EQ(SeenEvents()[0].type, AuthCertificate);
  EXPECT_EQ(SeenEvents()[0].rightPassword, VARIANT_FALSE);  // 30015: no NTLM event

  EXPECT_EQ(Curl({"--cacert", c.rootCert, Url("https")}), "401");
  EXPECT_NE(testcerts::ReadFile(files_.Path + "/out").find("Client certificate required."), std::string::npos);
  EXPECT_EQ(Done().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Auth, Auth, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);
INSTANTIATE_TEST_SUITE_P(Auth, ClientCertificates, ::testing::Values(NoThreads, SafeThreads, FullThreads), ModeLabel);

}  // namespace
