/*
 * Checks the base64, SHA-256 and percent-decoding helpers with tables of inputs and expected
 * results; no child process or session is needed. Three base64 decoders are told apart by what
 * they refuse: the loose one is tried on valid text, the plain one only says that it refused, and
 * the canonical one names the fault.
 */
#include <gtest/gtest.h>

#include "net/base64.h"
#include "net/digest.h"
#include "net/url.h"

using namespace korvo;

TEST(NetTest, Base64FollowsTheStandardVectorsBothWays) {
  // The last case needs its explicit length because it starts with a zero byte. Its bits 000000
  // 001111 111111 111110 give the indexes 0, 15, 63 and 62, so both "/" and "+" are covered.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(net::base64_encode(raw), text);
    EXPECT_EQ(net::base64_decode_loose(text), raw);
    // base64_decode refuses empty text, as the list below checks, while the loose and canonical
    // decoders read it as no bytes.
    if (!raw.empty()) {
      auto back = net::base64_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, raw);
    }
  }
  for (const char* bad : {"", "Zg=", "Zm9v\n", "Z===", "Zg==Zg==", "Zm-v"})
    EXPECT_FALSE(net::base64_decode(bad)) << bad;
}

TEST(StrictBase64, DecodesCanonicalTextAndNamesTheFirstFault) {
  struct Case {
    std::string text;
    // No expected bytes may begin with "!", or the loop below would take them for a fault.
    std::string result;  // the decoded bytes, or "!" and the fault
  };
  // The bytes 0 to 31 encoded: 32 bytes take 44 characters, the last one padding.
  const std::string key44 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Symbols are named by their decimal byte value and offsets count from 0. Five characters are a
  // wrong length because one left over carries 6 bits, less than a byte; two or three left over
  // only lack padding. A last symbol is invalid when its unused bits are not zero: "g" is 32
  // (100000) and may end a single byte, "h" is 33 (100001) and may not.
  const Case cases[] = {
      {"", ""},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9", "!Invalid padding"},
      {"Zm9vY", "!Invalid input length: 5"},
      {"Zg", "!Invalid padding"},
      {"Zg=", "!Invalid padding"},
      {key44.substr(0, 43), "!Invalid padding"},
      {key44 + "\n", "!Invalid symbol 10, offset 44."},
      {"Zm-v", "!Invalid symbol 45, offset 2."},
      {"Zm_vYg==", "!Invalid symbol 95, offset 2."},
      {"Zm9 vYg==", "!Invalid symbol 32, offset 3."},
      {"=m9v", "!Invalid symbol 61, offset 0."},
      {"Zm=vYg==", "!Invalid symbol 61, offset 2."},
      {"Z===", "!Invalid symbol 61, offset 1."},
      {"Zm9vY===", "!Invalid symbol 61, offset 5."},
      {"Zm=v", "!Invalid symbol 61, offset 2."},
      {"Zm9v=", "!Invalid symbol 61, offset 4."},
      // Symbols come before the other faults, even when they stand further right.
      {"Zh-", "!Invalid symbol 45, offset 2."},
      {"Zh==", "!Invalid last symbol 104, offset 1."},
      {"Zm9=", "!Invalid last symbol 57, offset 2."},
      // A stray character after whole groups is named first.
      {"Zm-vYg==\n", "!Invalid symbol 10, offset 8."},
      {"AAECAwQFBgcICQoLDA0ODw==", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)},
  };
  for (const auto& c : cases) {
    auto decoded = net::base64_decode_canonical(c.text);
    if (c.result.rfind("!", 0) == 0) {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error(), c.result.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, c.result) << c.text;
    }
  }
}

TEST(StrictBase64, EncodesEveryLengthAndReadsItBack) {
  std::string bytes;
  // The byte is added at the end of the pass, so pass n encodes n bytes, from 0 to 39, and meets
  // each remainder of 3 many times. Four bytes, for example, give (4 + 2) / 3 * 4 = 8 characters.
  for (int n = 0; n < 40; ++n) {
    std::string text = net::base64_encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = net::base64_decode_canonical(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
    // The cast keeps the low 8 bits, so the values spread over the byte range: 255 first, then 292
    // - 256 = 36.
    bytes.push_back(static_cast<char>(n * 37 + 255));
  }
  EXPECT_EQ(net::base64_encode(std::string(32, '\x01')).size(), 44u);
}

TEST(NetTest, Sha256MatchesTheKnownDigest) {
  EXPECT_EQ(net::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(net::sha256("abc").size(), 32u);
}

TEST(PercentDecode, LenientKeepsAStrayPercentAndStrictRefusesIt) {
  struct Case {
    const char* in;
    // Also the expected strict result wherever strict_ok is true, since the modes differ only on
    // malformed escapes.
    const char* lenient;
    bool strict_ok;
  };
  // A stray percent is kept and reading goes on right behind it: in "%%41" the first one stays and
  // the second still opens an escape, giving "%A".
  const Case cases[] = {
      {"/a%20b%2Fc", "/a b/c", true},
      {"%e2%82%AC", "\xe2\x82\xac", true},
      {"100%", "100%", false},
      {"%4", "%4", false},
      {"%zz%41", "%zzA", false},
      {"%%41", "%A", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(net::percent_decode(c.in), c.lenient);
    auto strict = net::percent_decode(c.in, net::PercentMode::strict);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (strict) EXPECT_EQ(*strict, c.lenient);
  }
}
