#include "decode/resample.h"

#include <gtest/gtest.h>

#include <random>

namespace korvo::resample {
namespace {

using picture::Picture;

TEST(Resample, FitSizes) {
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
  EXPECT_EQ(resize(p, 1, 1, Filter::Triangle).pixels[0], 128);  // 127.5
  // Lanczos and Catmull-Rom overshoot at a hard edge; results stay within 0..255.
  Picture edge = picture::make(16, 1, 1);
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
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 95; x < 105; ++x)
      for (int c = 0; c < 3; ++c) p.row(y)[x * 3 + c] = 255;
  for (uint32_t w : {100u, 1600u}) {
    Picture out = resize(p, w, 10, Filter::CatmullRom);
    uint32_t best = 0;
    for (uint32_t x = 0; x < w; ++x)
      if (out.row(5)[x * 3] > out.row(5)[best * 3]) best = x;
    EXPECT_NEAR(double(best) / w, 0.25, 0.02) << w;
  }
  Picture same = fit_within(picture::make(512, 512, 3), 512, Filter::CatmullRom);
  EXPECT_EQ(same.width, 512u);
}

// Rows pushed one at a time give exactly the bytes of the whole-picture resize, shrinking and
// growing, for every filter and both channel counts.
TEST(Resample, RowByRowEqualsWholePicture) {
  struct Case {
    uint32_t sw, sh, w, h;
  };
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

}  // namespace
}  // namespace korvo::resample
