// Mean pooling and tag scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/siglip.h"

namespace korvo {
namespace {

// A matrix whose row i scores `scores[i]` against the unit vector e0.
std::vector<float> rows_scoring(const std::vector<float>& scores) {
  // Only column 0 of each row is set. The product with e0 is then scores[i] * 1 plus zeros, which
  // gives the score back without rounding.
  std::vector<float> m(scores.size() * ai::kTagDim, 0.0f);
  for (size_t i = 0; i < scores.size(); ++i) m[i * ai::kTagDim] = scores[i];
  return m;
}

std::vector<float> e0(size_t n = ai::kTagDim) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

std::vector<std::pair<uint32_t, float>> pairs(const std::vector<ai::TagScore>& s) {
  std::vector<std::pair<uint32_t, float>> out;
  for (const auto& t : s) out.emplace_back(t.index, t.score);
  return out;
}

TEST(Siglip, MeanPoolSumsRowsInOrderAndRefusesZeroRows) {
  // Width 2 and 3 rows use the first six values: 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12. The two 100s
  // lie beyond them and must not count.
  std::vector<float> values{1, 2, 3, 4, 5, 6, 100, 100};
  auto m = ai::mean_pool_n(values, 2, 3);
  ASSERT_TRUE(m.ok());
  // The sums are multiplied by a rounded 1/3 and not divided by 3. The two can differ in the last
  // bit, and the comparison is exact.
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(*m, (std::vector<float>{9.0f * third, 12.0f * third}));
  EXPECT_FALSE(ai::mean_pool_n(values, 2, 0).ok());
  EXPECT_FALSE(ai::mean_pool_n(values, 0, 1).ok());
  // Five rows of width 2 need 10 values and only 8 are there.
  EXPECT_FALSE(ai::mean_pool_n(values, 2, 5).ok());
}

TEST(Siglip, ScoresAreFilteredSortedStablyAndCut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With a threshold of 0.05, the NaN row 4 and row 5 (0.04) drop out. Equal scores keep their row
  // order, so 1 comes before 3 and 2 before 6.
  auto m = rows_scoring({0.1f, 0.9f, 0.5f, 0.9f, nan, 0.04f, 0.5f});
  using P = std::vector<std::pair<uint32_t, float>>;
  auto all = ai::score_tags(e0(), m, 7, 30, 0.05f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(pairs(*all), (P{{1, 0.9f}, {3, 0.9f}, {2, 0.5f}, {6, 0.5f}, {0, 0.1f}}));
  EXPECT_EQ(pairs(*ai::score_tags(e0(), m, 0, 2, 0.05f)), (P{{1, 0.9f}, {3, 0.9f}}));
  EXPECT_TRUE(ai::score_tags(e0(), m, 7, 0, 0.0f)->empty());
  EXPECT_TRUE(ai::score_tags(e0(), m, 7, 30, 0.95f)->empty());
  // Comparing with NaN is false, so a NaN threshold lets nothing through.
  EXPECT_TRUE(ai::score_tags(e0(), m, 7, 30, nan)->empty());
  // numTags has no effect whatever its value.
  EXPECT_EQ(pairs(*ai::score_tags(e0(), m, 123456, 30, 0.05f)), pairs(*all));
}

TEST(Siglip, ScoringUsesTheFirst768ValuesAndWholeRowsOnly) {
  auto m = rows_scoring({0.5f, 0.25f, 0.75f});
  m.resize(m.size() + 5, 1.0f);  // an incomplete row takes part in nothing
  // Ten values too many, the last one huge: it would distort the scores if anything past the first
  // 768 were read.
  auto longer = e0(ai::kTagDim + 10);
  longer.back() = 1000.0f;
  // A threshold of -1 filters out none of these scores, so the count shows how many rows were
  // scored. The five extra values do not form a fourth row.
  auto s = ai::score_tags(longer, m, 3, 10, -1.0f);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].index, 2u);
  // One value short of a full vector is an error, whereas an empty matrix just gives no scores.
  EXPECT_FALSE(ai::score_tags(e0(767), m, 3, 10, 0.0f).ok());
  EXPECT_TRUE(ai::score_tags(e0(), {}, 0, 10, -1.0f)->empty());
}

TEST(Siglip, DotProductsAddRoundedProductsInIndexOrder) {
  std::vector<float> e(ai::kTagDim), row(ai::kTagDim);
  for (size_t k = 0; k < ai::kTagDim; ++k) {
    // Sine and cosine values are mostly not exact in float, so a different order of addition or a
    // skipped rounding can change the sum.
    e[k] = std::sin(float(k) * 0.37f);
    row[k] = std::cos(float(k) * 0.11f) * 0.03f;
  }
  float want = 0.0f;
  for (size_t k = 0; k < ai::kTagDim; ++k) {
    // volatile forces each product to be rounded to float before it is added, which keeps the
    // compiler from fusing both steps into one multiply-add with a single rounding.
    volatile float product = e[k] * row[k];
    want += product;
  }
  auto s = ai::score_tags(e, row, 1, 1, -10.0f);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 1u);
  // Compared for exact equality on purpose: score_tags has to round and add in the same order as
  // the loop above.
  EXPECT_EQ((*s)[0].score, want);
}

}  // namespace
}  // namespace korvo
