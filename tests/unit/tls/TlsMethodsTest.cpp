/*
 * Checks how protocol numbers and cipher rules turn into server contexts. A protocol number picks
 * a row that gives version bounds or no context at all, and a cipher rule is then applied on top,
 * where a rule that selects nothing must leave the earlier list in place. The resulting lists are
 * read back through a short-lived connection object. Contexts are reference counted: those built
 * new and those shared per configuration are both released with SSL_CTX_free, once for each call
 * that returned one.
 */
#include "transport/TlsMethods.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

using namespace ryn::tls;

namespace {

// Joins the names in order of preference, so comparing two results also notices a changed order.
// The loop ends when the library returns null past the last entry.
std::string CipherNames(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  std::string out;
  for (int n = 0; const char* name = SSL_get_cipher_list(ssl, n); ++n) out += std::string(n ? ":" : "") + name;
  SSL_free(ssl);
  return out;
}

}  // namespace

TEST(TlsMethods, RowsGiveVersionBounds) {
  struct Case {
    LONG secure;
    bool usable;
    // A bound of 0 means no limit, so max 0 allows the newest version the library has. The unknown
    // number 99 gets the same bounds as kProtNoSSL.
    int min, max;
  } cases[] = {
      {kProtNoSSL, true, TLS1_2_VERSION, 0}, {kProtAll, true, TLS1_2_VERSION, 0},
      {kProtSSL23, true, TLS1_2_VERSION, 0}, {kProtTLS1, true, TLS1_2_VERSION, TLS1_2_VERSION},
      {kProtSSL3, false, 0, 0},              {kProtSSL2, false, 0, 0},
      {kProtTLS10, false, 0, 0},             {kProtTLS11, false, 0, 0},
      {kProtTLS12, true, TLS1_2_VERSION, TLS1_2_VERSION}, {99, true, TLS1_2_VERSION, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secure);
    SSL_CTX* ctx = NewServerContext(c.secure, nullptr);
    ASSERT_EQ(ctx != nullptr, c.usable);
    if (!ctx) continue;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.min);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.max);
    // SSL_OP_ALL is a set of bits; comparing with the full mask requires all of them, where a
    // plain truth test would pass with one.
    EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_ALL, static_cast<uint64_t>(SSL_OP_ALL));
    EXPECT_TRUE(SSL_CTX_get_mode(ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_free(ctx);
  }
}

TEST(TlsMethods, RejectedListKeepsPreviousOne) {
  SSL_CTX* ctx = NewServerContext(kProtTLS12, "AES256-SHA");
  ASSERT_NE(ctx, nullptr);
  std::string before = CipherNames(ctx);
  EXPECT_NE(before.find("AES256-SHA"), std::string::npos);
  // TLS 1.3 names are spelled with an underscore, as in TLS_AES_128_GCM_SHA256, so they do not
  // match this search.
  EXPECT_EQ(before.find("AES128"), std::string::npos);
  // Rules that select nothing in this library: the list stays as it was.
  for (LONG enc : {kEncDES, kEnc3DES, kEncDH, kEncADH, kEncRC2, kEncRC4, kEncIDEA}) {
    SCOPED_TRACE(enc);
    // Makes sure a rule exists, so that the refusal below comes from the rule selecting nothing.
    ASSERT_NE(CipherPreset(enc), nullptr);
    EXPECT_FALSE(ApplyCipherList(ctx, CipherPreset(enc)));
    EXPECT_EQ(CipherNames(ctx), before);
  }
  EXPECT_FALSE(ApplyCipherList(ctx, "NO-SUCH-CIPHER"));
  EXPECT_EQ(CipherNames(ctx), before);
  // A leftover entry in the error queue could be taken for the cause of a later, unrelated
  // failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A preset that selects something replaces it, without anonymous suites.
  EXPECT_TRUE(ApplyCipherList(ctx, CipherPreset(kEncAES)));
  std::string after = CipherNames(ctx);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.find("ADH"), std::string::npos);
  EXPECT_EQ(after.find("AECDH"), std::string::npos);
  SSL_CTX_free(ctx);
}

TEST(TlsMethods, PresetsWithoutRule) {
  // Null means that the number has no rule, so callers must test for it before using the result as
  // text.
  for (LONG enc : {kEncAny, kEncBLOWFISH, LONG(8), LONG(9), LONG(15), LONG(-1)}) EXPECT_EQ(CipherPreset(enc), nullptr) << enc;
  for (LONG enc : {kEncAES128, kEncAES192, kEncAES256})
    EXPECT_NE(std::string(CipherPreset(enc)).find(":!aNULL:!eNULL"), std::string::npos);
}

TEST(TlsMethods, DefaultCipherListPerRow) {
  std::string all = DefaultCipherList(kProtNoSSL);
  EXPECT_NE(all.find("TLS_AES_256_GCM_SHA384"), std::string::npos);
  EXPECT_NE(all.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos);
  EXPECT_EQ(all.find("::"), std::string::npos);
  EXPECT_EQ(DefaultCipherList(kProtSSL3), "");
  EXPECT_EQ(DefaultCipherList(kProtTLS11), "");
  // The list a row offers can be stored and applied to later contexts.
  SSL_CTX* ctx = NewServerContext(kProtTLS12, DefaultCipherList(kProtTLS12).c_str());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

TEST(TlsMethods, SharedContextPerConfiguration) {
  SSL_CTX* a = AcquireServerContext(kProtTLS12, "");
  // A null cipher list and an empty one count as the same configuration.
  SSL_CTX* b = AcquireServerContext(kProtTLS12, nullptr);
  SSL_CTX* c = AcquireServerContext(kProtTLS12, "AES256-SHA");
  SSL_CTX* d = AcquireServerContext(kProtTLS1, "");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Both rows have the same bounds, TLS 1.2 to TLS 1.2, yet get separate contexts: sharing goes by
  // the protocol number, not by the resulting versions.
  EXPECT_NE(a, d);
  EXPECT_EQ(AcquireServerContext(kProtSSL2, ""), nullptr);
  // a and b are one context freed twice, which is right because each acquire added a reference.
  for (SSL_CTX* x : {a, b, c, d}) SSL_CTX_free(x);
}
