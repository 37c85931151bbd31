/*
 * Pins down how text is converted between bytes and UTF-16 and how case is folded. The ANSI code
 * pages decode UTF-8 but map each malformed byte to a lone surrogate, so that encoding restores
 * the original bytes; CP_UTF8 puts U+FFFD in its place. Decode and Encode wrap the size query and
 * the conversion for the tests of whole strings, while other tests call the functions directly to
 * check counts, flags and failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rynplat/crt_string.h"
#include "rynplat/oleauto.h"

namespace {

// The first call only measures; the second must fill exactly that many units. An empty input or a
// failed measurement gives 0, which skips the second call and returns an empty string.
std::u16string Decode(UINT cp, const std::string& bytes) {
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
  }
  return out;
}

// Works like Decode in the other direction, with the count in bytes.
std::string Encode(UINT cp, const std::u16string& text) {
  const int n =
      WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                                  nullptr),
              n);
  }
  return out;
}

}  // namespace

TEST(CodePage, AnsiPagesRoundTripEveryByteSequence) {
  // Every single byte, every pair of bytes, and some hand-picked traps.
  std::vector<std::string> samples;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  samples.push_back(all);
  // Lead bytes from 0x80 to 0xFF are combined with every seventh second byte, 0x00 to 0xFC, which
  // mixes ASCII, continuation and lead bytes in second place.
  for (int a = 0x80; a < 0x100; ++a)
    for (int b = 0; b < 0x100; b += 7) samples.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
  samples.push_back("\xED\xB2\x80");              // an encoded escape surrogate is not UTF-8
  samples.push_back("\xF0\x9F\x98");              // truncated 4-byte sequence
  samples.push_back("\xC0\xAF");                  // overlong '/'
  samples.push_back("caf\xC3\xA9 \xE2\x82\xAC");  // valid UTF-8 stays as is
  for (UINT cp : {CP_ACP, CP_THREAD_ACP, CP_OEMCP})
    for (const auto& s : samples) ASSERT_EQ(Encode(cp, Decode(cp, s)), s) << "code page " << cp;
}

TEST(CodePage, AnsiEscapesAreLoneSurrogatesAndNeverAscii) {
  // A malformed byte b becomes the unit 0xDC00 + b, so 0xFF turns into 0xDCFF.
  EXPECT_EQ(Decode(CP_ACP, "a\xFF"), (std::u16string{u'a', 0xDCFF}));
  EXPECT_EQ(Decode(CP_ACP, "\xC0\xAF"), (std::u16string{0xDCC0, 0xDCAF}));
  EXPECT_EQ(Decode(CP_ACP, "\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(Decode(CP_ACP, "\xF0\x9F\x98\x80"), u"\U0001F600");
  // A lone surrogate that is no escape cannot be written as a byte.
  EXPECT_EQ(Encode(CP_ACP, std::u16string{0xD800}), "\xEF\xBF\xBD");
  // 0xDC7F would stand for byte 0x7F, but escapes begin at 0xDC80. Accepting it would let a
  // surrogate turn into ASCII, so it becomes U+FFFD like any other lone surrogate.
  EXPECT_EQ(Encode(CP_ACP, std::u16string{0xDC7F}), "\xEF\xBF\xBD");
  // No best-fit mapping: fullwidth ．／ stay what they are.
  EXPECT_EQ(Encode(CP_ACP, u"\uFF0E\uFF0F"), "\xEF\xBC\x8E\xEF\xBC\x8F");
  // GetACP names UTF-8 although converting with CP_ACP escapes malformed bytes and converting with
  // CP_UTF8 replaces them, so the two are not interchangeable.
  EXPECT_EQ(GetACP(), CP_UTF8);
}

TEST(CodePage, StrictUtf8ReplacesMalformedInput) {
  // The number of replacements matters: a sequence that begins validly and is cut short counts
  // once, while one that can never be valid counts once per byte.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"ok", u"ok"},
      {"\xFF", u"\uFFFD"},
      {"a\x80" "b", u"a\uFFFDb"},
      {"\xE2\x82", u"\uFFFD"},                     // truncated sequence is one replacement
      {"\xC0\xAF", u"\uFFFD\uFFFD"},               // overlong forms are rejected byte by byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},     // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(CP_UTF8, c.in), c.out) << c.in;

  // CP_UTF8 does not know the escapes, so 0xDCFF is replaced here, where CP_ACP would write the
  // byte 0xFF.
  EXPECT_EQ(Encode(CP_UTF8, std::u16string{u'x', 0xDCFF}), "x\xEF\xBF\xBD");
  EXPECT_EQ(Encode(CP_UTF8, std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");

  BOOL usedDefault = FALSE;
  const char16_t lone[] = {0xD800};
  char buf[8];
  // The 3 bytes are the UTF-8 form of U+FFFD, and usedDefault reports the substitution. With the
  // error flag the same input yields 0 instead, as does the malformed byte below.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 1, buf, sizeof buf, nullptr, &usedDefault), 3);
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 1, buf, sizeof buf, nullptr, nullptr), 0);
  OLECHAR wide[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 4), 0);
}

TEST(CodePage, CallingConvention) {
  OLECHAR wide[8];
  // -1: NUL-terminated, and the count includes the NUL.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(wide[3], 0);
  // Too small a buffer fails.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
  // A length of 0 is an error and not an empty success; both give the result 0.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, wide, 8), 0);  // no other code pages

  char narrow[8];
  // The accented letter takes two bytes and the NUL one. A buffer of 2 therefore fails outright
  // instead of receiving a cut text.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 3, nullptr, nullptr), 3);
  EXPECT_STREQ(narrow, "\xC3\xA9");
}

TEST(CodePage, CaseFolding) {
  // Folding happens in place, which works because both forms take the same number of bytes: C3 80
  // becomes C3 A0.
  struct Case {
    std::string upper, lower;
  } folded[] = {
      {"ABCXYZ", "abcxyz"},
      {"\xC3\x80\xC3\x9E", "\xC3\xA0\xC3\xBE"},  // U+00C0, U+00DE <-> U+00E0, U+00FE
  };
  for (const auto& c : folded) {
    std::string s = c.upper;
    EXPECT_EQ(CharLowerBuffA(s.data(), static_cast<DWORD>(s.size())), s.size());
    EXPECT_EQ(s, c.lower);
    CharUpperBuffA(s.data(), static_cast<DWORD>(s.size()));
    EXPECT_EQ(s, c.upper);
  }
  // Unchanged by both directions: multiplication/division signs, sharp s,
  // y with diaeresis, the Kelvin sign, Greek, digits, escaped bytes.
  for (std::string s : {std::string("\xC3\x97\xC3\xB7"), std::string("\xC3\x9F\xC3\xBF"), std::string("\xE2\x84\xAA"),
                        std::string("\xCE\x91\xCE\xB1"), std::string("09@[`{"), std::string("\xC3\xFF\x80\x9E")}) {
    // The Kelvin sign would shrink from three bytes to one if lowered to "k". The characters @, [,
    // ` and { lie directly beside the ASCII letter ranges and catch bounds that are off by one.
    std::string t = s;
    CharLowerBuffA(t.data(), static_cast<DWORD>(t.size()));
    EXPECT_EQ(t, s);
    CharUpperBuffA(t.data(), static_cast<DWORD>(t.size()));
    EXPECT_EQ(t, s);
  }

  // The wide functions must follow the same rules: only A, z, U+00C0 and U+00DE have a counterpart
  // here, and the other three stay.
  std::u16string w = u"Az\u00C0\u00D7\u00DE\u00FF\u212A";
  CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  EXPECT_EQ(w, u"az\u00E0\u00D7\u00FE\u00FF\u212A");
  CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  EXPECT_EQ(w, u"AZ\u00C0\u00D7\u00DE\u00FF\u212A");

  char text[] = "MiXed";
  // The result points to the text changed in place, so the second call starts from the lowered
  // form.
  EXPECT_STREQ(CharLowerA(text), "mixed");
  EXPECT_STREQ(CharUpperA(text), "MIXED");
}

TEST(CodePage, CrtComparisonsAreAsciiOnly) {
  EXPECT_EQ(_stricmp("Content-Type", "content-type"), 0);
  EXPECT_LT(_stricmp("abc", "abd"), 0);
  EXPECT_GT(_stricmp("abcd", "ABC"), 0);
  // These two letters are a pair for CharLowerBuffA, but the CRT comparison folds ASCII only and
  // keeps them apart.
  EXPECT_NE(_stricmp("\xC3\x80", "\xC3\xA0"), 0);
  EXPECT_NE(_stricmp("\xE2\x84\xAA", "k"), 0);
  // The first seven characters, "HTTP/1.", agree without regard to case; the eighth is 1 against
  // 0.
  EXPECT_EQ(_strnicmp("HTTP/1.1", "http/1.0", 7), 0);
  EXPECT_NE(_strnicmp("HTTP/1.1", "http/1.0", 8), 0);
  EXPECT_EQ(_strnicmp("a", "b", 0), 0);
  EXPECT_EQ(GetUserDefaultLCID(), 0x409u);
  EXPECT_EQ(GetThreadLocale(), 0x409u);
}
