/*
 * Checks a 40-bit picture hash against exact values, then its tolerance to re-encoding and its
 * errors. Synthetic pictures are hashed directly and again through encoded bytes, so the decoder
 * and the hash are tested together. Gradients give bit patterns that can be worked out by hand,
 * while a smoother scene is compared by the number of differing bits.
 */
#include "ai/phash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "decode/resample.h"
#include "image_fixtures.h"

namespace korvo::ai {
namespace {

using test::Bytes;

// The last pixel reaches exactly 255, so the side along the ramp must be at least 2 or the
// division is by zero. Five pixels give 0, 63, 127, 191, 255.
picture::Picture ramp(uint32_t w, uint32_t h, bool horizontal) {
  picture::Picture p = picture::make(w, h, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.row(y)[x] = uint8_t(horizontal ? x * 255 / (w - 1) : y * 255 / (h - 1));
  return p;
}

// Something photo-like: smooth blobs of different brightness.
picture::Picture scene(uint32_t w, uint32_t h) {
  picture::Picture p = picture::make(w, h, 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Positions are fractions of the size, so the scene looks the same at any resolution. Both a
      // and b stay within 0 and 1, which keeps the products below in byte range.
      double u = double(x) / w, v = double(y) / h;
      double a = 0.5 + 0.5 * std::sin(6.0 * u + 1.3) * std::cos(4.0 * v);
      double b = 0.5 + 0.5 * std::cos(9.0 * u * v + 0.4);
      uint8_t* px = p.row(y) + size_t(x) * 3;
      px[0] = uint8_t(255 * a);
      px[1] = uint8_t(255 * (0.6 * a + 0.4 * b));
      px[2] = uint8_t(255 * b);
    }
  return p;
}

// Counts the bits that differ: 0 for equal hashes, 40 at most.
int distance(const PHash& a, const PHash& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += std::popcount(unsigned(a[i] ^ b[i]));
  return d;
}

TEST(PHash, KnownPictures) {
  struct Case {
    const char* what;
    picture::Picture pic;
    PHash want;
  };
  // The first 20 bits record a rise from left to right and the last 20 a rise from top to bottom,
  // so each ramp fills one half: ff ff 0f is 20 set bits, lowest first. Equal neighbours give 0,
  // hence the empty hash of a flat picture.
  const Case cases[] = {
      {"uniform gray", test::solid(64, 48, {128, 128, 128}), {0, 0, 0, 0, 0}},
      {"1 x 1", test::solid(1, 1, {10, 200, 30}), {0, 0, 0, 0, 0}},
      {"left-to-right ramp", ramp(64, 40, true), {0xff, 0xff, 0x0f, 0x00, 0x00}},
      {"top-to-bottom ramp", ramp(40, 64, false), {0x00, 0x00, 0xf0, 0xff, 0xff}},
      {"ramp of 5 pixels", ramp(5, 5, true), {0xff, 0xff, 0x0f, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phash_of_picture(c.pic), c.want) << c.what;
    // The same through encoded bytes, whose format is recognised from the content.
    auto from_png = phash_of_bytes(test::png_of(c.pic));
    ASSERT_TRUE(from_png.ok()) << from_png.error();
    EXPECT_EQ(*from_png, c.want) << c.what << " (PNG)";
  }
}

TEST(PHash, RgbIsReducedToRec709Luma) {
  // Pure green is brighter than pure red in luma, which is brighter than pure blue.
  picture::Picture p = picture::make(30, 10, 3);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 30; ++x) {
      // Three bars, 10 pixels wide each, ordered so that luma rises from left to right.
      test::Rgb c = x < 10 ? test::kBlue : x < 20 ? test::kRed : test::kGreen;
      for (int k = 0; k < 3; ++k) p.row(y)[x * 3 + k] = uint8_t(c[k]);
    }
  PHash h = phash_of_picture(p);
  picture::Picture luma = picture::to_luma(p);
  EXPECT_EQ(test::pixel(luma, 0, 0)[0], 18);    // 0.0722 * 255
  EXPECT_EQ(test::pixel(luma, 15, 0)[0], 54);   // 0.2126 * 255
  EXPECT_EQ(test::pixel(luma, 25, 0)[0], 182);  // 0.7152 * 255
  EXPECT_EQ(h[0] & 0x0f, 0x0f);                 // row 0 rises across all columns
  EXPECT_EQ(h[3] | h[4], 0);                    // nothing changes from top to bottom
}

TEST(PHash, SimilarPicturesAreClose) {
  picture::Picture original = scene(640, 480);
  PHash base = phash_of_picture(original);
  auto jpeg = phash_of_bytes(test::jpeg_of(original, std::nullopt, 60));
  auto small = phash_of_bytes(test::jpeg_of(
      resample::resize(original, 320, 240, resample::Filter::Triangle), std::nullopt, 75));
  auto webp = phash_of_bytes(test::webp_of(original));
  ASSERT_TRUE(jpeg.ok() && small.ok() && webp.ok());
  EXPECT_LE(distance(base, *jpeg), 5);
  EXPECT_LE(distance(base, *small), 5);
  EXPECT_LE(distance(base, *webp), 5);
  // Orientation 3 is a half turn, which reverses the rises in both directions and so moves the
  // hash well away from the original.
  picture::Picture other = picture::apply_orientation(original, 3);
  EXPECT_GT(distance(base, phash_of_picture(other)), 10);
}

TEST(PHash, CommandAndFailures) {
  auto ok = ai_phash(test::png_of(ramp(64, 40, true)));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The command returns the hash bytes as plain numbers, here those of the same ramp as above:
  // 0xff is 255 and 0x0f is 15.
  EXPECT_EQ(*ok, nlohmann::json::parse("[255,255,15,0,0]"));

  Bytes png = test::png_of(test::solid(20, 20, {1, 2, 3}));
  const std::pair<Bytes, std::string> failures[] = {
      {Bytes{}, "Failed to decode image: the image format could not be determined"},
      {Bytes{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'},
       "Failed to decode image: the image format could not be determined"},
      {Bytes(png.begin(), png.begin() + 40), "Failed to decode image: …"},
      {test::png_claiming(50000, 50000), "Failed to decode image: the picture of 50000 x 50000 …"},
  };
  for (const auto& [bytes, want] : failures) {
    auto r = ai_phash(bytes);
    ASSERT_FALSE(r.ok());
    // A trailing ellipsis marks an expected text of which only the beginning is compared. The
    // character takes three bytes in UTF-8, hence the 3 cut off.
    if (want.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(want.substr(0, want.size() - 3))) << r.error();
    else
      EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace korvo::ai
