#include <gtest/gtest.h>

#include "net/base64.h"
#include "net/digest.h"

using namespace korvo;

TEST(NetTest, Base64FollowsTheStandardVectorsBothWays) {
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
    if (!raw.empty()) {
      auto back = net::base64_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, raw);
    }
  }
  for (const char* bad : {"", "Zg=", "Zm9v\n", "Z===", "Zg==Zg==", "Zm-v"})
    EXPECT_FALSE(net::base64_decode(bad)) << bad;
}

TEST(NetTest, Sha256MatchesTheKnownDigest) {
  EXPECT_EQ(net::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(net::sha256("abc").size(), 32u);
}
