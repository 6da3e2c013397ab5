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

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a  b\n c \n", "a  b\n c"},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEXT LINE
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\xA8\xC2\x85y\xE2\x80\xA9", "y"},
      // ZERO WIDTH SPACE and the BOM are not white space.
      {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF"},
      // A bad sequence at an end stays, as do the spaces inside it.
      {" \xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace korvo::utf8
