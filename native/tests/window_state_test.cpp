// The window's stored size: read back only when it is one the window can take.
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <tuple>

namespace korvo::shell {
namespace {

TEST(WindowStateTest, ReadsBackWhatItWroteAndRefusesWhatTheWindowCannotTake) {
  const config::WindowConfig config;  // at least 800 x 600
  const WindowState left{1000, 700, true};
  auto back = parse_window_state(window_state_text(left), config);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::make_tuple(back->width, back->height, back->maximized),
            std::make_tuple(1000, 700, true));

  // The first three texts hold no object with members. Each later one breaks a single rule: a
  // missing member, a string width, a fractional width, a number where a boolean belongs, a width
  // one below the minimum of 800, and a negative height. The last width, 100000, is well formed
  // and above the minimum, yet still refused.
  for (const char* bad : {
           "",
           "{",
           "[]",
           R"({"width": 1000, "height": 700})",
           R"({"width": "1000", "height": 700, "maximized": false})",
           R"({"width": 1000.5, "height": 700, "maximized": false})",
           R"({"width": 1000, "height": 700, "maximized": 1})",
           R"({"width": 799, "height": 700, "maximized": false})",
           R"({"width": 1000, "height": -1, "maximized": false})",
           R"({"width": 100000, "height": 700, "maximized": false})",
       }) {
    // Names the text in a failure, as the loop goes on after one.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_window_state(bad, config).has_value());
  }
}

}  // namespace
}  // namespace korvo::shell
