// Planar conversions and unit vectors, bit for bit against numpy's float32 evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "ai/preprocess.h"
#include "test_support.h"

namespace korvo {
namespace {

// A file that cannot be opened gives an empty vector, not an error; the size assertions and the
// comparisons in the tests catch that.
std::vector<uint8_t> read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> read_f32(const std::filesystem::path& p) {
  auto bytes = read_raw(p);
  // Four bytes make one value, in the machine's own byte order. Bytes left over at the end are
  // dropped.
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Comparing bit patterns tells -0 from 0 and lets a NaN equal itself, neither of which float
// comparison does.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * 4);
  return out;
}

// Pixels are interleaved, three bytes each, so the vector must hold w * h * 3 bytes.
picture::Picture rgb(uint32_t w, uint32_t h, std::vector<uint8_t> pixels) {
  picture::Picture p{w, h, 3, std::move(pixels)};
  return p;
}

TEST(Preprocess, PlanesAndValuesOfTheSmallCases) {
  auto one = rgb(1, 1, {255, 0, 128});
  EXPECT_EQ(ai::to_chw_float(one), (std::vector<float>{255, 0, 128}));
  EXPECT_EQ(ai::to_chw_bgr_float(one), (std::vector<float>{128, 0, 255}));
  // Bytes are scaled to 0..1 before mean and deviation apply: 255 gives (1 - 0.5) / 0.5 = 1 and 0
  // gives -1.
  auto norm = ai::to_chw_normalized(one, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  EXPECT_EQ(norm, (std::vector<float>{1.0f, -1.0f, (128.0f / 255.0f - 0.5f) / 0.5f}));

  // Two pixels show the layout: 1 and 4 are the first channel of both, then come 2 and 5, then 3
  // and 6. The BGR form reorders the planes, not the pixels within them.
  auto two = rgb(2, 1, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ai::to_chw_float(two), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(ai::to_chw_bgr_float(two), (std::vector<float>{3, 6, 2, 5, 1, 4}));

  const std::array<float, 3> mean{0.485f, 0.456f, 0.406f}, std{0.229f, 0.224f, 0.225f};
  // A black pixel leaves just the constants, which differ per channel, so mixed-up channels would
  // show.
  auto black = ai::to_chw_normalized(rgb(1, 1, {0, 0, 0}), mean, std);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(black[c], (0.0f - mean[c]) / std[c]);

  for (auto empty : {rgb(0, 4, {}), rgb(4, 0, {})}) {
    EXPECT_TRUE(ai::to_chw_float(empty).empty());
    EXPECT_TRUE(ai::to_chw_bgr_float(empty).empty());
    EXPECT_TRUE(ai::to_chw_normalized(empty, mean, std).empty());
  }
}

TEST(Preprocess, NormalizedPlanesEqualNumpyBitForBit) {
  const auto dir = test::models_dir();
  auto pic = rgb(7, 5, read_raw(dir / "preprocess-pixels.rgb"));
  // 105 bytes; a missing or cut-off file stops the test here, before the pixels are converted.
  ASSERT_EQ(pic.pixels.size(), 7u * 5 * 3);
  auto imagenet = ai::to_chw_normalized(pic, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
  EXPECT_EQ(bits(imagenet), bits(read_f32(dir / "preprocess-imagenet.f32")));
  auto half = ai::to_chw_normalized(pic, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  EXPECT_EQ(bits(half), bits(read_f32(dir / "preprocess-half.f32")));
}

TEST(Preprocess, L2NormalizeEqualsNumpyBitForBitAndLeavesDegenerateVectorsAlone) {
  const auto dir = test::models_dir();
  auto v = read_f32(dir / "l2-input.f32");
  ASSERT_EQ(v.size(), 1000u);
  ai::l2_normalize(v);
  EXPECT_EQ(bits(v), bits(read_f32(dir / "l2-output.f32")));

  // The length is 5, so the result is 3/5 and 4/5.
  std::vector<float> small{3, 4};
  ai::l2_normalize(small);
  EXPECT_FLOAT_EQ(small[0], 0.6f);
  EXPECT_FLOAT_EQ(small[1], 0.8f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An empty vector, one of length zero and one holding a NaN have no usable length to divide by,
  // so they must come back untouched.
  std::vector<std::vector<float>> unchanged = {{}, {0, 0, 0}, {1, nan, 2}};
  for (auto u : unchanged) {
    auto before = bits(u);
    ai::l2_normalize(u);
    EXPECT_EQ(bits(u), before);
  }
}

}  // namespace
}  // namespace korvo
