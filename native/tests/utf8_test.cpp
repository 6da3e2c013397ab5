#include "base/utf8.h"

#include <gtest/gtest.h>

namespace korvo::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachBadSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82(", "\xEF\xBF\xBD("},
      {"end\xE2\x82", "end\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy(in), out);
  EXPECT_FALSE(first_error("\xF0\x9F\x98\x80 ok").has_value());
}

}  // namespace
}  // namespace korvo::utf8
