/*
 * Tests size fitting and two ways of resizing, the whole picture at once and row by row, against
 * fixed values and against a slow reference kept in this file. plain_weights works out the taps
 * along one axis, and plain_resize applies them down the columns first and then along the rows,
 * rounding once at the end. The row path runs in a fixed order: row_resize, push_row for each
 * source row from the top, then take_picture. Random pictures come from fixed seeds, so a failure
 * repeats.
 */
#include "decode/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace korvo::resample {
namespace {

using picture::Picture;

TEST(Resample, FitSizes) {
  // The longer side becomes 512, growing if it was smaller, and the other follows in proportion:
  // 6000x4000 gives 4000 * 512 / 6000 = 341.3, so 341, and 1024x3 gives 1.5, so 2.
  struct Case {
    uint32_t w, h, fw, fh;
  };
  const Case cases[] = {
      {6000, 4000, 512, 341}, {750, 500, 512, 341},   {4000, 3000, 512, 384},
      {300, 200, 512, 341},   {1024, 614, 512, 307},  {512, 512, 512, 512},
      {1, 1, 512, 512},       {1024, 5, 512, 3},   // 2.5 rounds away from zero
      {1024, 3, 512, 2},      {10000, 1, 512, 1},  // never below 1
      {1, 10000, 1, 512},     {5000, 3000, 512, 307},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fit_size(c.w, c.h, 512), std::make_pair(c.fw, c.fh)) << c.w << "x" << c.h;
  EXPECT_EQ(fit_size(5000, 3000, 1024), std::make_pair(1024u, 614u));
}

TEST(Resample, UniformStaysUniformInEveryFilter) {
  for (Filter f : {Filter::Triangle, Filter::CatmullRom, Filter::Lanczos3}) {
    for (uint32_t channels : {1u, 3u}) {
      Picture p = picture::make(37, 23, channels);
      // A flat picture keeps its value only if the weights of each output pixel add up to 1, also
      // at the borders where part of the filter falls outside.
      std::fill(p.pixels.begin(), p.pixels.end(), uint8_t(201));
      for (auto [w, h] : {std::pair{5u, 5u}, {100u, 61u}, {37u, 23u}, {1u, 1u}}) {
        Picture out = resize(p, w, h, f);
        ASSERT_EQ(out.pixels.size(), size_t(w) * h * channels);
        for (uint8_t v : out.pixels) ASSERT_EQ(v, 201) << int(f) << " " << w << "x" << h;
      }
    }
  }
}

TEST(Resample, RoundsHalvesAwayFromZeroAndClamps) {
  Picture p = picture::make(2, 1, 1);
  p.pixels = {0, 255};
  // The output's centre lies midway between the two pixels, so both weigh one half.
  EXPECT_EQ(resize(p, 1, 1, Filter::Triangle).pixels[0], 128);  // 127.5
  // Lanczos and Catmull-Rom overshoot at a hard edge; results stay within 0..255.
  Picture edge = picture::make(16, 1, 1);
  // A step between pixels 7 and 8. Both ends lie further from it than the widest filter reaches,
  // so they must keep exactly 0 and 255.
  for (uint32_t x = 0; x < 16; ++x) edge.pixels[x] = x < 8 ? 0 : 255;
  for (Filter f : {Filter::CatmullRom, Filter::Lanczos3}) {
    Picture up = resize(edge, 64, 1, f);
    EXPECT_EQ(up.pixels.front(), 0);
    EXPECT_EQ(up.pixels.back(), 255);
    EXPECT_EQ(*std::min_element(up.pixels.begin(), up.pixels.end()), 0);
    EXPECT_EQ(*std::max_element(up.pixels.begin(), up.pixels.end()), 255);
  }
}

TEST(Resample, KeepsGeometry) {
  // A bright column a quarter of the way across stays there after shrinking and enlarging.
  Picture p = picture::make(400, 40, 3);
  // Columns 95 to 104 are centred on 100 of 400, a quarter of the width.
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 95; x < 105; ++x)
      for (int c = 0; c < 3; ++c) p.row(y)[x * 3 + c] = 255;
  for (uint32_t w : {100u, 1600u}) {
    Picture out = resize(p, w, 10, Filter::CatmullRom);
    uint32_t best = 0;
    for (uint32_t x = 0; x < w; ++x)
      if (out.row(5)[x * 3] > out.row(5)[best * 3]) best = x;
    // Measured as a share of the width, so one tolerance fits both sizes: 2 columns at 100 and 32
    // at 1600.
    EXPECT_NEAR(double(best) / w, 0.25, 0.02) << w;
  }
  // A picture that already fits keeps its size.
  Picture same = fit_within(picture::make(512, 512, 3), 512, Filter::CatmullRom);
  EXPECT_EQ(same.width, 512u);
}

// Rows pushed one at a time give exactly the bytes of the whole-picture resize, shrinking and
// growing, for every filter and both channel counts.
TEST(Resample, RowByRowEqualsWholePicture) {
  struct Case {
    uint32_t sw, sh, w, h;
  };
  // Shrinking by uneven amounts, growing, an unchanged size and a single column.
  const Case cases[] = {{4000, 301, 1024, 77}, {301, 2999, 77, 768}, {97, 61, 33, 20},
                        {30, 20, 512, 341},    {7, 3, 7, 3},         {1, 9, 1, 2}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (Filter f : {Filter::Triangle, Filter::CatmullRom, Filter::Lanczos3}) {
      for (uint32_t channels : {1u, 3u}) {
        Picture p = picture::make(c.sw, c.sh, channels);
        for (auto& v : p.pixels) v = uint8_t(rng());
        Picture whole = resize(p, c.w, c.h, f);
        RowResize r = row_resize(c.sw, c.sh, channels, c.w, c.h, f);
        for (uint32_t y = 0; y < c.sh; ++y) push_row(r, p.row(y));
        Picture rows = take_picture(r);
        EXPECT_TRUE(rows.pixels == whole.pixels)
            << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h << " filter " << int(f)
            << " channels " << channels;
      }
    }
  }
}

// The rule written out plainly, one value at a time: weights in double normalised to floats,
// the vertical sums in float in tap order, then the horizontal ones, rounded and clamped.
struct PlainWeights {
  // first[i] is the source index where output i starts reading, and w[i] holds the weights for
  // consecutive positions from there.
  std::vector<uint32_t> first;
  std::vector<std::vector<float>> w;
};

PlainWeights plain_weights(uint32_t src, uint32_t dst, Filter f) {
  auto sinc = [](double x) {
    // The quotient is 0/0 at zero, where its limit is 1.
    return x == 0.0 ? 1.0 : std::sin(x * std::numbers::pi) / (x * std::numbers::pi);
  };
  auto kernel = [&](double x) {
    x = std::fabs(x);
    if (f == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
    // Two cubic pieces that meet at x = 1, where both give 0: (1.5 - 2.5) + 1 and ((-0.5 + 2.5) -
    // 4) + 2. Between 1 and 2 the weights are negative, which causes the overshoot at hard edges.
    if (f == Filter::CatmullRom)
      return x < 1.0   ? (1.5 * x - 2.5) * x * x + 1.0
             : x < 2.0 ? ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0
                       : 0.0;
    return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  };
  const double support = f == Filter::Triangle ? 1.0 : f == Filter::CatmullRom ? 2.0 : 3.0;
  // Shrinking widens the filter by the ratio so that no source pixel is skipped; growing leaves it
  // at its own width. From 4000 to 1024 the scale is 3.90625, while from 512 to 640 the ratio is
  // 0.8 and the scale stays 1.
  const double ratio = double(src) / dst, scale = std::max(ratio, 1.0);
  PlainWeights out;
  for (uint32_t i = 0; i < dst; ++i) {
    // Pixel centres lie at halves: going from 2 to 1, output 0 is centred at 0.5 * 2 = 1, between
    // the sources at 0.5 and 1.5.
    const double center = (i + 0.5) * ratio;
    // Taps beyond the picture are dropped, not repeated from the border, and dividing by the sum
    // makes up for them. The limits leave at least one tap.
    const long left = std::clamp(long(std::floor(center - support * scale)), 0L, long(src) - 1);
    const long right = std::clamp(long(std::ceil(center + support * scale)), left + 1, long(src));
    std::vector<double> v;
    double sum = 0;
    for (long j = left; j < right; ++j) sum += v.emplace_back(kernel((j + 0.5 - center) / scale));
    std::vector<float> w;
    // With no weight at all there is nothing to divide by, so the source pixel under the centre is
    // taken whole.
    if (sum == 0.0) {
      out.first.push_back(uint32_t(std::clamp(long(center), 0L, long(src) - 1)));
      out.w.push_back({1.0f});
      continue;
    }
    // Divided in double and rounded to float once; doing it the other way round could change the
    // last bit and so a byte.
    for (double x : v) w.push_back(float(x / sum));
    out.first.push_back(uint32_t(left));
    out.w.push_back(w);  // zero weights at the ends add nothing
  }
  return out;
}

Picture plain_resize(const Picture& p, uint32_t width, uint32_t height, Filter f) {
  const PlainWeights vw = plain_weights(p.height, height, f), hw = plain_weights(p.width, width, f);
  const uint32_t ch = p.channels;
  // Halfway through, the picture has its new height but still its old width, and its values stay
  // unrounded.
  std::vector<float> mid(size_t(height) * p.width * ch);
  for (uint32_t y = 0; y < height; ++y)
    for (size_t i = 0; i < p.stride(); ++i) {
      float acc = 0.0f;
      // Float addition depends on its order, so the taps are summed from first to last; another
      // order could change a result byte.
      for (size_t k = 0; k < vw.w[y].size(); ++k)
        acc += vw.w[y][k] * float(p.row(uint32_t(vw.first[y] + k))[i]);
      mid[y * p.stride() + i] = acc;
    }
  Picture out = picture::make(width, height, ch);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (size_t k = 0; k < hw.w[x].size(); ++k)
          acc += hw.w[x][k] * mid[y * p.stride() + (hw.first[x] + k) * ch + c];
        // Overshoot is cut off only here, after both passes. Adding 0.5 before the floor takes
        // 127.5 to 128, and the clamp has to come before the cast because a byte cannot hold a
        // negative value or one above 255.
        out.row(y)[x * ch + c] = uint8_t(std::clamp(std::floor(acc + 0.5f), 0.0f, 255.0f));
      }
  return out;
}

// Both ways of resizing give the plain rule's bytes, for widths on either side of the passes'
// blocks, hard edges that overshoot, every filter and both channel counts.
TEST(Resample, EqualsThePlainRuleByteForByte) {
  struct Case {
    uint32_t sw, sh, w, h;
  };
  const Case cases[] = {{512, 384, 640, 480}, {341, 512, 427, 640}, {16, 5, 17, 9},
                        {17, 33, 5, 6},       {1, 7, 3, 2},         {6, 1, 1, 4},
                        {90, 70, 33, 120}};
  std::mt19937 rng(5);
  for (const Case& c : cases)
    for (Filter f : {Filter::Triangle, Filter::CatmullRom, Filter::Lanczos3})
      for (uint32_t channels : {1u, 3u})
        for (bool edges : {false, true}) {
          Picture p = picture::make(c.sw, c.sh, channels);
          // Pictures of nothing but 0 and 255 put hard edges everywhere, which drives the sums out
          // of range and tests the clamping.
          for (auto& v : p.pixels) v = edges ? uint8_t(rng() % 2 ? 255 : 0) : uint8_t(rng());
          const Picture want = plain_resize(p, c.w, c.h, f);
          RowResize r = row_resize(c.sw, c.sh, channels, c.w, c.h, f);
          for (uint32_t y = 0; y < c.sh; ++y) push_row(r, p.row(y));
          const std::string what = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
                                   std::to_string(c.w) + "x" + std::to_string(c.h) + " filter " +
                                   std::to_string(int(f)) + " channels " + std::to_string(channels);
          EXPECT_TRUE(resize(p, c.w, c.h, f).pixels == want.pixels) << what;
          EXPECT_TRUE(take_picture(r).pixels == want.pixels) << what << " row by row";
        }
}

}  // namespace
}  // namespace korvo::resample
