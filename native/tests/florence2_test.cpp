// One decoding step's scoring: repetition penalty, trigram ban and the greedy choice.
#include "ai/florence2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvo::ai {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

float divided(float s, int times) {
  for (int i = 0; i < times; ++i) s = s / 1.2f;
  return s;
}
float multiplied(float s, int times) {
  for (int i = 0; i < times; ++i) s = s * 1.2f;
  return s;
}

TEST(CaptionStep, PenaltyAppliesOncePerOccurrenceBelowV) {
  struct Case {
    std::vector<float> logits;
    std::vector<uint32_t> generated;
    std::vector<float> scores;
    uint32_t id;
  };
  const Case cases[] = {
      // Three occurrences divide three times; a positive winner can lose its place by it.
      {{1.2f, 2.4f, 2.0f},
       {1, 0, 1, 2, 1},
       {divided(1.2f, 1), divided(2.4f, 3), divided(2.0f, 1)},
       2},
      // A non-positive score is multiplied, once per occurrence; 0 stays 0.
      {{-1.0f, 0.0f, -0.5f}, {0, 0, 1, 2}, {multiplied(-1.0f, 2), 0.0f, multiplied(-0.5f, 1)}, 1},
      // Ids at or above V are skipped; the list's order does not matter to the product.
      {{3.0f, 1.0f}, {7, 0, 2, 300}, {divided(3.0f, 1), 1.0f}, 0},
      // Minus infinity stays minus infinity; NaN stays NaN and never wins.
      {{-kInf, kNaN, 0.25f}, {0, 1}, {-kInf, kNaN, 0.25f}, 2},
      {{5.0f}, {}, {5.0f}, 0},
  };
  for (const auto& c : cases) {
    StepChoice out = score_step(c.logits, c.generated);
    ASSERT_EQ(out.scores.size(), c.scores.size());
    for (size_t i = 0; i < c.scores.size(); ++i) {
      if (std::isnan(c.scores[i]))
        EXPECT_TRUE(std::isnan(out.scores[i])) << i;
      else
        EXPECT_EQ(out.scores[i], c.scores[i]) << i;
    }
    EXPECT_EQ(out.id, c.id);
  }
}

TEST(CaptionStep, TheIdThatFollowedTheLastPairEarlierIsBanned) {
  struct Case {
    std::vector<uint32_t> generated;
    std::vector<uint32_t> banned;
  };
  const Case cases[] = {
      {{5, 7, 9, 5, 7}, {9}},
      {{5, 7}, {}},
      {{5, 7, 5}, {}},
      {{1, 2, 3, 1, 2, 4, 1, 2}, {3, 4}},
      {{4, 4, 4, 4}, {4}},
      // A pair earlier followed by an id at or above V bans nothing (and does not fault).
      {{1, 2, 40, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> logits(12, 1.0f);
    StepChoice out = score_step(logits, c.generated);
    for (uint32_t id = 0; id < logits.size(); ++id) {
      const bool banned = std::find(c.banned.begin(), c.banned.end(), id) != c.banned.end();
      EXPECT_EQ(out.scores[id] == -kInf, banned) << "id " << id;
    }
  }
  // A banned best score hands the choice to the next one.
  const std::vector<float> logits = {0.0f, 0.5f, 9.0f};
  EXPECT_EQ(score_step(logits, std::vector<uint32_t>{0, 1, 2, 0}).id, 2u);
  EXPECT_EQ(score_step(logits, std::vector<uint32_t>{0, 1, 2, 0, 1}).id, 1u);
}

TEST(CaptionStep, HighestScoreWinsWithTiesToTheLowestIdAndZeroWhenNothingQualifies) {
  const std::pair<std::vector<float>, uint32_t> cases[] = {
      {{0.5f, 3.0f, 3.0f, 1.0f}, 1},
      {{-2.0f, -1.0f, -1.0f}, 1},
      {{kNaN, 1.0f, kNaN}, 1},
      {{-kInf, kNaN, -kInf}, 0},
      {{kNaN, kNaN}, 0},
      {{-kInf, -kInf, 0.0f}, 2},
      {{}, 0},
  };
  for (const auto& [logits, id] : cases)
    EXPECT_EQ(score_step(logits, std::vector<uint32_t>{}).id, id);
}

}  // namespace
}  // namespace korvo::ai
