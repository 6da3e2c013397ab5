/*
 * Checks that the EXIF orientation, 1 to 8, is found in JPEG, TIFF, PNG and WebP bytes, and that
 * absent or damaged data gives 1 instead of an error. One test goes through the container reader,
 * the other mostly hands altered TIFF blocks straight to the parser. Both start from small
 * generated files.
 */
#include "orientation.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"

namespace korvo::orientation {
namespace {

using test::Bytes;

TEST(Orientation, ReadFromEveryContainer) {
  picture::Picture p = test::solid(16, 8, test::kRed);
  Bytes jpeg = test::jpeg_of(p);
  test::PngSpec png;
  png.width = 2;
  png.height = 1;
  png.rows = {Bytes(6, 9)};
  png.exif = test::exif_tiff(8, true);
  // The same TIFF block with the six-byte JPEG-style header in front, which the reader has to
  // skip.
  Bytes exif_prefixed = {'E', 'x', 'i', 'f', 0, 0};
  Bytes tiff7 = test::exif_tiff(7);
  exif_prefixed.insert(exif_prefixed.end(), tiff7.begin(), tiff7.end());
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t want;
  };
  const Case cases[] = {
      {"jpeg", test::with_app1(jpeg, test::exif_tiff(6)), 6},
      {"jpeg big-endian", test::with_app1(jpeg, test::exif_tiff(3, true)), 3},
      {"jpeg without EXIF", jpeg, 1},
      {"tiff", test::exif_tiff(5), 5},
      {"png eXIf", test::png_of(png), 8},
      {"webp EXIF", test::webp_of(p, test::exif_tiff(2)), 2},
      {"webp EXIF with prefix", test::webp_of(p, exif_prefixed), 7},
      {"webp without EXIF", test::webp_of(p), 1},
      {"unknown container", Bytes{'G', 'I', 'F', '8', '9', 'a'}, 1},
      {"empty", Bytes{}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(read_orientation(c.bytes), c.want) << c.what;
}

TEST(Orientation, MalformedDataIsOne) {
  Bytes good = test::exif_tiff(6);
  // Changes one byte in a copy, so each case has a single defect. The offsets follow the
  // little-endian layout: 4 holds the directory's offset, and its first entry has the tag at 10,
  // type at 12 and count at 14.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes tiff;
    uint32_t want;
  };
  const Case cases[] = {
      {"intact", good, 6},
      {"bad byte order", with(0, 'X'), 1},
      {"bad magic", with(2, 43), 1},
      {"directory past the end", with(4, 200), 1},
      {"ASCII type", with(12, 2), 1},
      {"zero count", with(14, 0), 1},
      {"LONG type", with(12, 4), 6},
      {"truncated entry", Bytes(good.begin(), good.begin() + 16), 1},
      {"other tag", with(10, 0x13), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(orientation_from_tiff(c.tiff), c.want) << c.what;
  // A JPEG segment length that runs past the end.
  Bytes jpeg = test::with_app1(test::jpeg_of(test::solid(8, 8, test::kRed)), good);
  // This is the high byte of the first segment's length, which now claims at least 65280 bytes
  // where 40 are given.
  jpeg[4] = 0xFF;
  EXPECT_EQ(read_orientation(Bytes(jpeg.begin(), jpeg.begin() + 40)), 1u);
}

}  // namespace
}  // namespace korvo::orientation
