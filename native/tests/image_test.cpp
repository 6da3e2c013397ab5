/*
 * Exercises the way from a source file to an answer: decoders turn bytes or a file into a picture,
 * the cached functions turn that into a stored JPEG, and handle_scheme_request wraps the result in
 * a status and content type. Decoder shortcuts are compared with a plain whole-picture decode; the
 * later stages are checked by size, corner colours, cache contents and error texts. Cache entries
 * are keyed by source path and modification-time text, so within one Library two different sources
 * need different names or times, or the second request gets the first one's thumbnail. Some cases
 * need the ffmpeg program or the pictures that scripts/setup fetches.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <thread>

#include "decode/decode.h"
#include "decode/exif_container.h"
#include "decode/resample.h"
#include "decode/video.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace korvo::image {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::kBlue;
using test::kGreen;
using test::kRed;
using test::kWhite;
using test::Rgb;

// A scratch photo folder with its caches beside it, one per test, so no cache entry carries over
// from another test. The cache folders are not created here: the code under test makes them when
// it stores something, and files_under counts a missing folder as zero.
struct Library {
  test::TempDir dir;
  fs::path data() const { return dir.path() / "data"; }
  fs::path thumbs() const { return data() / "resize-cache"; }
  fs::path fullres() const { return data() / "fullres-cache"; }
  // Returns the path as the string the tests pass on as source path. That same string goes into
  // cache_hash, so a test that looks for a cache entry must hash exactly this text with the same
  // modification time.
  std::string put(const std::string& name, const Bytes& bytes) const {
    fs::path p = dir.path() / "photos" / name;
    fs::create_directories(p.parent_path());
    test::write_bytes(p, bytes);
    return p.string();
  }
  // Gives the path put would return without writing anything, both for files that must be missing
  // and for naming again one already written.
  std::string path_of(const std::string& name) const {
    return (dir.path() / "photos" / name).string();
  }
  // The library's folder is granted, as the user's photo folders are.
  AppHandle app() const {
    // The root is copied into the lambda as a string, so the handle holds no reference to the
    // Library object and can be made afresh for each request, as the concurrent test does from
    // many threads.
    return AppHandle{AppPaths{data(), {}}, {}, [root = dir.path().string()] {
                       return std::vector<std::string>{root};
                     }};
  }
};

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so need a
// void function. A failed decode is recorded and an empty picture returned, so the caller goes on.
picture::Picture decoded(const Bytes& jpeg) {
  auto p = decode::decode_sniffed(jpeg);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? std::move(*p) : picture::Picture{};
}

// Colours near the four corners, clockwise from top left.
std::array<Rgb, 4> corners(const picture::Picture& p) {
  // Samples sit an eighth of each side in from the edges: for 512 x 256 that is x 64 and 447, y 32
  // and 223. There they are far from the lines where the quadrants meet, which scaling and JPEG
  // compression blur.
  uint32_t x0 = p.width / 8, x1 = p.width - 1 - p.width / 8;
  uint32_t y0 = p.height / 8, y1 = p.height - 1 - p.height / 8;
  return {test::pixel(p, x0, y0), test::pixel(p, x1, y0), test::pixel(p, x1, y1),
          test::pixel(p, x0, y1)};
}

// The wanted colours must be in the order corners returns, clockwise from top left. The wide
// tolerance of 40 absorbs lossy encoding, yet cannot confuse two quadrants, whose pure colours
// differ by a full channel.
void expect_corners(const picture::Picture& p, std::array<Rgb, 4> want, const std::string& what) {
  auto got = corners(p);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(test::near(got[i], want[i], 40))
        << what << " corner " << i << ": " << got[i][0] << "," << got[i][1] << "," << got[i][2];
}

// A scheme answer's body as text (error answers are text).
std::string text_of(const SchemeResponse& r) {
  return std::string(r.body.begin(), r.body.end());
}

// Percent-encodes every byte but letters, digits, '.', '-' and '_', so slashes become %2F and the
// path is a single URI segment: "/a b.jpg" gives "%2Fa%20b.jpg". The query is appended untouched
// and must bring its own '?'.
std::string uri_of(const std::string& path, const std::string& query) {
  std::string enc;
  // The byte must be unsigned: a negative char is outside what isalnum accepts, and %02X would
  // print it sign-extended, with more than two digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      enc.push_back(char(c));
    } else {
      // Four bytes hold exactly '%', two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  return "image://localhost/" + enc + query;
}

// A missing folder counts as 0, which the "nothing was cached" checks rely on. The default empty
// suffix matches every name, so leftover temporary files count too; folders never do.
size_t files_under(const fs::path& dir, const std::string& suffix = "") {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) ++n;
  return n;
}

// --- Sizes -----------------------------------------------------------------------------------

TEST(ImageThumbnail, JpegScaleTableAndFitting) {
  // The decoded size is that of the JPEG decoder alone, before orientation; the thumbnail size is
  // that of resize_cached, after orientation and fitting into 512.
  struct Case {
    uint32_t w, h;
    uint16_t orientation;
    uint32_t dec_w, dec_h;  // after the reduced-scale decode, before orientation
    int thumb_w, thumb_h;
  };
  // Above 4096 on the longer side the decode is at an eighth, above 2048 at a quarter, above 1024
  // at a half, with sides rounded up: 4097 / 8 gives 513 while 4096 / 4 gives 1024. Fitting then
  // rounds to nearest: 750 x 500 becomes 512 x 341. The 4000 x 3000 case decodes to 1000 x 750, is
  // turned to 750 x 1000 and fits as 384 x 512.
  const Case cases[] = {
      {6000, 4000, 1, 750, 500, 512, 341},
      {3000, 2000, 1, 750, 500, 512, 341},
      {1500, 1000, 1, 750, 500, 512, 341},
      {1024, 768, 1, 1024, 768, 512, 384},
      {4000, 3000, 6, 1000, 750, 384, 512},
      // The thresholds: above 4096, 2048 and 1024 on the longer side.
      {4097, 16, 1, 513, 2, 512, 2},
      {4096, 16, 1, 1024, 4, 512, 2},
      {2049, 8, 1, 513, 2, 512, 2},
      {2048, 8, 1, 1024, 4, 512, 2},
      {1025, 8, 1, 513, 4, 512, 4},
      {1024, 8, 1, 1024, 8, 512, 4},
      {8, 3000, 1, 2, 750, 1, 512},
  };
  Library lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes jpeg = test::jpeg_of(test::solid(c.w, c.h, {90, 140, 200}), c.orientation);
    auto dec = decode_thumbnail_jpeg(jpeg);
    ASSERT_TRUE(dec.ok()) << dec.error();
    EXPECT_EQ(dec->width, c.dec_w);
    EXPECT_EQ(dec->height, c.dec_h);
    std::string src = lib.put(std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg", jpeg);
    auto thumb = resize_cached(src, "1", lib.thumbs());
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(c.thumb_w, c.thumb_h));
    // One pixel is enough because the picture is a single colour, which reducing and fitting must
    // not change. The tolerance is for two lossy JPEG encodings.
    EXPECT_TRUE(test::near(test::pixel(decoded(*thumb), 0, 0), {90, 140, 200}, 8));
  }
}

// Stray bytes between two header segments, as some photo editors write them: the decoder
// warns ("extraneous bytes before marker") and reads on.
Bytes with_bytes_before_a_marker(const Bytes& jpeg) {
  // Bytes 0 and 1 are the start marker and 2 and 3 the first segment's marker; 4 and 5 hold its
  // big-endian length, which counts these two bytes but not the marker. The segment therefore ends
  // at 4 + length, so a length of 16 puts the stray bytes at offset 20.
  const size_t app0_end = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + long(app0_end));
  out.insert(out.end(), {0x00, 0x00, 0x00});
  out.insert(out.end(), jpeg.begin() + long(app0_end), jpeg.end());
  return out;
}

TEST(ImageThumbnail, HeaderWarningsAreToleratedLikePixelWarnings) {
  Library lib;
  const Bytes jpeg = with_bytes_before_a_marker(test::jpeg_of(test::solid(3000, 2000, kGreen)));
  // Confirms that a marker follows the start marker, without which the length the helper read
  // would not be a segment length and the stray bytes would land somewhere else.
  ASSERT_EQ(jpeg[2], 0xFF);
  // The reduced-scale decoder and the generic one are separate entry points, so each has to
  // tolerate the warning.
  for (auto dec : {decode_thumbnail_jpeg(jpeg), decode::decode_generic(jpeg, "jpg")}) {
    ASSERT_TRUE(dec.ok()) << dec.error();
    EXPECT_TRUE(test::near(test::pixel(*dec, 0, 0), kGreen, 8));
  }
  auto thumb = resize_cached(lib.put("edited.jpg", jpeg), "", lib.thumbs());
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(512, 341));
}

// The 64 x 32 source is red, green, white, blue clockwise from top left, with a different colour
// in each quadrant, so each of the eight orientations gives its own mix of shape and corner order.
// The source is also enlarged, since thumbnails fill the 512 box.
TEST(ImageThumbnail, EveryOrientation) {
  struct Case {
    uint16_t orientation;
    bool big_endian;
    int w, h;
    std::array<Rgb, 4> corners;  // clockwise from top left
  };
  // Orientation 6 turns the picture a quarter clockwise: the bottom-left blue comes to the top
  // left, giving blue, red, green, white and a 256 x 512 shape. Values 5 to 8 swap the sides. 0
  // and 9 are outside the valid 1 to 8 and count as upright, and one big-endian case checks the
  // other EXIF byte order.
  const Case cases[] = {
      {1, false, 512, 256, {kRed, kGreen, kWhite, kBlue}},
      {2, false, 512, 256, {kGreen, kRed, kBlue, kWhite}},
      {3, false, 512, 256, {kWhite, kBlue, kRed, kGreen}},
      {4, false, 512, 256, {kBlue, kWhite, kGreen, kRed}},
      {5, false, 256, 512, {kRed, kBlue, kWhite, kGreen}},
      {6, false, 256, 512, {kBlue, kRed, kGreen, kWhite}},
      {7, false, 256, 512, {kWhite, kGreen, kRed, kBlue}},
      {8, false, 256, 512, {kGreen, kWhite, kBlue, kRed}},
      {6, true, 256, 512, {kBlue, kRed, kGreen, kWhite}},
      {0, false, 512, 256, {kRed, kGreen, kWhite, kBlue}},
      {9, false, 512, 256, {kRed, kGreen, kWhite, kBlue}},
  };
  Library lib;
  // Encoded once without orientation; each case then inserts its own EXIF segment, so the cases
  // differ in metadata and not in pixels.
  Bytes plain = test::jpeg_of(test::quadrants(64, 32), std::nullopt, 95);
  for (const Case& c : cases) {
    // The "be" keeps the two orientation 6 files apart. Both are requested with an empty
    // modification time, so under one name the second would be answered from the cache and its
    // byte order never read.
    std::string name = "o" + std::to_string(c.orientation) + (c.big_endian ? "be" : "") + ".jpg";
    SCOPED_TRACE(name);
    std::string src =
        lib.put(name, test::with_app1(plain, test::exif_tiff(c.orientation, c.big_endian)));
    auto thumb = resize_cached(src, "", lib.thumbs());
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(c.w, c.h));
    expect_corners(decoded(*thumb), c.corners, name);
  }
}

// Runs each non-JPEG layout, and gray and CMYK JPEGs, through the whole thumbnail path. Whatever
// the source's channels, depth, palette or frames, the result must be a three-channel JPEG with
// upright pixels.
TEST(ImageThumbnail, OtherFormats) {
  Library lib;
  picture::Picture q = test::quadrants(64, 32);
  // Expected corners for the quadrant picture at orientations 1, 6 and 3, the same as those rows
  // of the orientation table.
  const std::array<Rgb, 4> upright = {kRed, kGreen, kWhite, kBlue};
  const std::array<Rgb, 4> turned90 = {kBlue, kRed, kGreen, kWhite};
  const std::array<Rgb, 4> turned180 = {kWhite, kBlue, kRed, kGreen};

  test::PngLayout deep;  // 16-bit samples are scaled to 8 bits
  deep.width = 30;
  deep.height = 20;
  deep.bit_depth = 16;
  // Each 16-bit sample has equal high and low bytes, that is 257 times an 8-bit value: 0x8080 is
  // exactly 128, 0x4040 is 64 and 0x2020 is 32. The expected colour is thus the same whether the
  // decoder divides or keeps the high byte.
  for (uint32_t y = 0; y < deep.height; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < deep.width; ++x)
      for (uint16_t v : {uint16_t(0x8080), uint16_t(0x4040), uint16_t(0x2020)}) {
        row.push_back(uint8_t(v >> 8));
        row.push_back(uint8_t(v));
      }
    deep.rows.push_back(row);
  }
  test::PngLayout clear;  // fully transparent blue stays blue: alpha is dropped, not composited
  clear.width = 30;
  clear.height = 20;
  clear.color_type = PNG_COLOR_TYPE_RGBA;
  for (uint32_t y = 0; y < clear.height; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < clear.width; ++x) row.insert(row.end(), {0, 0, 255, 0});
    clear.rows.push_back(row);
  }
  // Gray 200 with alpha 10 is almost transparent. Blending with black or white would move it far
  // from 200, so the expected 200, 200, 200 shows that alpha is dropped here too.
  test::PngLayout gray_alpha;
  gray_alpha.width = 30;
  gray_alpha.height = 20;
  gray_alpha.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  for (uint32_t y = 0; y < gray_alpha.height; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < gray_alpha.width; ++x) row.insert(row.end(), {200, 10});
    gray_alpha.rows.push_back(row);
  }
  test::PngLayout palette;
  palette.width = 30;
  palette.height = 20;
  palette.color_type = PNG_COLOR_TYPE_PALETTE;
  // All pixels use index 1, green. Index 0 is black, so reading indices as colours or being off by
  // one entry would show.
  palette.palette = {{0, 0, 0}, {0, 255, 0}};
  for (uint32_t y = 0; y < palette.height; ++y) palette.rows.push_back(Bytes(30, 1));
  test::PngLayout interlaced;
  interlaced.width = q.width;
  interlaced.height = q.height;
  interlaced.interlaced = true;
  for (uint32_t y = 0; y < q.height; ++y)
    interlaced.rows.emplace_back(q.row(y), q.row(y) + q.stride());
  // The same pixels without interlacing, plus an EXIF orientation of 6, so the thumbnail must come
  // out turned to 256 x 512.
  test::PngLayout with_exif = interlaced;
  with_exif.interlaced = false;
  with_exif.exif = test::exif_tiff(6);

  // Both colour checks are optional: pictures with distinct quadrants give corners, single-colour
  // ones give the colour expected at the centre, and the interlaced GIF gives both.
  struct Case {
    std::string name;
    Bytes bytes;
    int w, h;
    std::optional<std::array<Rgb, 4>> corners;
    std::optional<Rgb> color;
  };
  std::vector<Case> cases;
  // Small pictures are enlarged: 300 x 200 becomes 512 x 341, from 341.3.
  cases.push_back({"small.png", test::png_of(test::solid(300, 200, kRed)), 512, 341, {}, kRed});
  // This one is reduced in two steps, first to 1024 x 614 and then to 512 x 307, as its longer
  // side is above 2048.
  cases.push_back(
      {"large.png", test::png_of(test::solid(5000, 3000, kGreen)), 512, 307, {}, kGreen});
  cases.push_back({"deep.png", test::png_of(deep), 512, 341, {}, Rgb{128, 64, 32}});
  cases.push_back({"clear.png", test::png_of(clear), 512, 341, {}, kBlue});
  cases.push_back({"gray-alpha.png", test::png_of(gray_alpha), 512, 341, {}, Rgb{200, 200, 200}});
  cases.push_back({"palette.png", test::png_of(palette), 512, 341, {}, kGreen});
  cases.push_back({"interlaced.png", test::png_of(interlaced), 512, 256, upright, {}});
  cases.push_back({"exif.png", test::png_of(with_exif), 256, 512, turned90, {}});
  // 32 x 40 fits as 410 x 512, since 512 * 32 / 40 is 409.6 and rounds to nearest. Red above, blue
  // below and black in the middle show that the interlaced rows were put back in their order.
  cases.push_back({"interlaced.gif", test::gif_interlaced(32, 40), 410, 512,
                   std::array<Rgb, 4>{kRed, kRed, kBlue, kBlue}, Rgb{0, 0, 0}});
  // An animation's thumbnail is its first frame: red, with no trace of the blue second one.
  cases.push_back({"frames.gif", test::gif_frames(40, 20, {kRed, kBlue}), 512, 256, {}, kRed});
  cases.push_back(
      {"animated.webp", test::webp_animation(40, 20, {kRed, kBlue}), 512, 256, {}, kRed});
  cases.push_back({"plain.webp", test::webp_of(q), 512, 256, upright, {}});
  cases.push_back({"exif.webp", test::webp_of(q, test::exif_tiff(6)), 256, 512, turned90, {}});
  // The path passed to tiff_of is a scratch name; the file under test is the one put writes. The
  // mixed-case and short extensions here must all reach the TIFF decoder.
  cases.push_back(
      {"turned.tif", test::tiff_of(q, lib.dir.path() / "t1", 6), 256, 512, turned90, {}});
  cases.push_back(
      {"upside.TIFF", test::tiff_of(q, lib.dir.path() / "t2", 3), 512, 256, turned180, {}});
  cases.push_back(
      {"deep.tiff", test::tiff_of(q, lib.dir.path() / "t3", 1, true), 512, 256, upright, {}});
  cases.push_back({"gray.jpg",
                   test::jpeg_of(picture::to_luma(test::solid(40, 20, {100, 100, 100}))),
                   512,
                   256,
                   {},
                   Rgb{100, 100, 100}});
  // The four numbers are ink amounts: full cyan removes red and leaves 0, 255, 255, no ink is
  // white paper, and full black is 0, 0, 0. Reading the samples inverted would swap the last two
  // cases.
  cases.push_back(
      {"cyan.jpg", test::cmyk_jpeg(40, 20, {255, 0, 0, 0}), 512, 256, {}, Rgb{0, 255, 255}});
  cases.push_back({"blank.jpeg", test::cmyk_jpeg(40, 20, {0, 0, 0, 0}), 512, 256, {}, kWhite});
  cases.push_back(
      {"black.jpg", test::cmyk_jpeg(40, 20, {0, 0, 0, 255}), 512, 256, {}, Rgb{0, 0, 0}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto thumb = resize_cached(lib.put(c.name, c.bytes), "", lib.thumbs());
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(c.w, c.h));
    picture::Picture p = decoded(*thumb);
    EXPECT_EQ(p.channels, 3u);  // every thumbnail is an RGB JPEG, gray and CMYK too
    if (c.corners) expect_corners(p, *c.corners, c.name);
    if (c.color) {
      Rgb mid = test::pixel(p, p.width / 2, p.height / 2);
      EXPECT_TRUE(test::near(mid, *c.color, 6)) << mid[0] << "," << mid[1] << "," << mid[2];
    }
  }
}

// 5000 x 3000 is above 2048, so it comes back fitted into 1024: 1024 x 614, from 614.4. A
// single-colour picture proves only the sizes; the filter itself is checked by the banded TIFF
// test, which compares pixels.
TEST(ImageThumbnail, LargeNonJpegIsPrefittedWithTriangle) {
  Bytes png = test::png_of(test::solid(5000, 3000, kBlue));
  auto pic = decode::decode_generic(png, "png");
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 1024u);
  EXPECT_EQ(pic->height, 614u);
  auto small = decode::decode_generic(test::png_of(test::solid(2048, 10, kBlue)), "png");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 2048u);  // 2048 itself is not pre-fitted
}

// PNG from a file is decoded as it is read and a large one pre-fitted row by row: the pixels
// must be those of the whole-picture path, for every layout libpng hands over.
TEST(ImageThumbnail, StreamedPngGivesTheWholePicturePixels) {
  test::TempDir dir;
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  // Builds a noisy PNG of any colour type and depth. Noise makes a row that is skipped, repeated
  // or shifted by the streaming path change the pixels, which a flat picture would hide.
  auto layout = [&](uint32_t w, uint32_t h, int color, int depth, bool interlaced) {
    test::PngLayout s;
    s.width = w;
    s.height = h;
    s.color_type = color;
    s.bit_depth = depth;
    s.interlaced = interlaced;
    const int channels = color == PNG_COLOR_TYPE_RGB          ? 3
                         : color == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                              : 1;
    // Sixteen entries cover all 4-bit indices. The formulas stay inside a byte: at i = 15 they
    // give 240, 120 and 75.
    if (color == PNG_COLOR_TYPE_PALETTE)
      for (int i = 0; i < 16; ++i)
        s.palette.push_back({png_byte(i * 16), png_byte(255 - i * 9), png_byte(i * 5)});
    // Rows are packed in bits and padded to a whole byte: 2051 gray pixels of 4 bits take 8204
    // bits, or 1025.5 bytes, so the row has 1026.
    const size_t row_bytes = (size_t(w) * channels * depth + 7) / 8;
    // For a palette, the mask 0x33 keeps each 4-bit index in 0 to 3, within the sixteen entries;
    // for the other types any byte is a valid sample.
    for (uint32_t y = 0; y < h; ++y) {
      Bytes row(row_bytes);
      for (size_t i = 0; i < row_bytes; ++i)
        row[i] = uint8_t(color == PNG_COLOR_TYPE_PALETTE ? rng() & 0x33 : (i * 7 + y * 3) ^ rng());
      s.rows.push_back(std::move(row));
    }
    return test::png_of(s);
  };
  struct Case {
    const char* what;
    Bytes png;
  };
  // The cases have a longer side above 2048 and so take the row-by-row pre-fit, except the last:
  // at exactly 2048 it is streamed but not fitted. Some widths are odd, so that partly filled
  // bytes and uneven scale factors occur.
  const Case cases[] = {
      {"RGB, wide", layout(4100, 61, PNG_COLOR_TYPE_RGB, 8, false)},
      {"RGB, tall", layout(45, 2501, PNG_COLOR_TYPE_RGB, 8, false)},
      {"RGBA 16-bit", layout(2100, 37, PNG_COLOR_TYPE_RGB_ALPHA, 16, false)},
      {"gray 4-bit", layout(2051, 33, PNG_COLOR_TYPE_GRAY, 4, false)},
      {"gray with alpha", layout(2600, 40, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false)},
      {"palette", layout(3001, 29, PNG_COLOR_TYPE_PALETTE, 4, false)},
      {"interlaced", layout(2300, 35, PNG_COLOR_TYPE_RGB, 8, true)},
      {"not pre-fitted", layout(2048, 50, PNG_COLOR_TYPE_RGB, 8, false)},
  };
  for (const Case& c : cases) {
    // One file name serves every case because these decoders are called directly and take no cache
    // folder.
    const fs::path file = dir.path() / "picture.png";
    test::write_bytes(file, c.png);
    auto whole = decode::decode_generic(c.png, "png");
    auto streamed = decode::decode_generic_file(file, "png");
    ASSERT_TRUE(whole.ok()) << c.what << ": " << whole.error();
    ASSERT_TRUE(streamed.ok()) << c.what << ": " << streamed.error();
    EXPECT_EQ(streamed->width, whole->width) << c.what;
    EXPECT_EQ(streamed->height, whole->height) << c.what;
    EXPECT_EQ(streamed->channels, whole->channels) << c.what;
    // Equality is exact: the row-by-row fit has to do the same arithmetic as the whole-picture
    // one, and a close result is not enough.
    EXPECT_TRUE(streamed->pixels == whole->pixels) << c.what;
  }
  // A truncated file keeps the rows read before its end, alike on both paths; failures keep
  // their texts: a file cut before its first row, a missing one, a folder.
  for (size_t keep : {cases[0].png.size() / 2, size_t(60)}) {
    Bytes cut = cases[0].png;
    cut.resize(keep);
    const fs::path file = dir.path() / "cut.png";
    test::write_bytes(file, cut);
    auto whole = decode::decode_generic(cut, "png");
    auto streamed = decode::decode_generic_file(file, "png");
    // Half the file leaves enough rows for a partial picture. At 60 bytes the 8-byte signature and
    // 25-byte header leave 27 bytes, far too little for a noisy row of 4100 * 3 bytes, so that
    // decode must fail.
    ASSERT_EQ(whole.ok(), keep > 60) << keep;
    // An ASSERT, since the lines below read a picture or an error from both results and need both
    // to have ended the same way.
    ASSERT_EQ(streamed.ok(), whole.ok()) << keep;
    if (whole.ok())
      EXPECT_TRUE(streamed->pixels == whole->pixels);
    else
      EXPECT_EQ(streamed.error(), whole.error());
  }
  EXPECT_EQ(decode::decode_generic_file(dir.path() / "missing.png", "png").error(),
            "Failed to open image: No such file or directory");
  // On POSIX systems a folder can be opened for reading, so an open that succeeds does not prove
  // there is a file to decode. The text names the real cause.
  EXPECT_EQ(decode::decode_generic_file(dir.path(), "png").error(),
            "Failed to open image: not a regular file");
}

// A large TIFF goes band by band into the pre-fit, from memory or read from the file as libtiff
// asks: the pixels must be those of fitting the whole decoded picture, across bands and a last
// partial one.
TEST(ImageThumbnail, BandedTiffPrefitGivesTheWholePicturePixels) {
  test::TempDir dir;
  std::mt19937 rng(5);
  // Noise over the whole picture, so that a wrong join between two bands changes pixels and cannot
  // pass unseen.
  auto noisy = [&](uint32_t w, uint32_t h) {
    picture::Picture p = picture::make(w, h, 3);
    for (auto& b : p.pixels) b = uint8_t(rng());
    return p;
  };
  struct Case {
    const char* what;
    uint32_t width, height;
  };
  const Case cases[] = {{"wide", 2300, 300}, {"tall", 40, 2101}, {"not pre-fitted", 2048, 20}};
  for (const Case& c : cases) {
    Bytes tiff = test::tiff_of(noisy(c.width, c.height), dir.path() / "t.tif");
    // decode_as gives the picture at its full size, while decode_generic may return it already
    // reduced. The reference is therefore fitted here, with the same 1024 box and Triangle filter
    // that the pre-fit has to reproduce.
    auto whole = decode::decode_as(decode::Format::Tiff, tiff);
    auto prefit = decode::decode_generic(tiff, "tif");
    ASSERT_TRUE(whole.ok()) << c.what << ": " << whole.error();
    ASSERT_TRUE(prefit.ok()) << c.what << ": " << prefit.error();
    // Only a longer side above 2048 is pre-fitted.
    picture::Picture expected =
        std::max(c.width, c.height) > 2048
            ? resample::fit_within(std::move(*whole), 1024, resample::Filter::Triangle)
            : std::move(*whole);
    // The picture in `whole` has been moved from by now, so only `expected` may be compared from
    // here on.
    EXPECT_EQ(prefit->width, expected.width) << c.what;
    EXPECT_EQ(prefit->height, expected.height) << c.what;
    EXPECT_TRUE(prefit->pixels == expected.pixels) << c.what;
    const fs::path file = dir.path() / "picture.tif";
    test::write_bytes(file, tiff);
    auto streamed = decode::decode_generic_file(file, "tif");
    ASSERT_TRUE(streamed.ok()) << c.what << ": " << streamed.error();
    EXPECT_EQ(streamed->width, expected.width) << c.what;
    EXPECT_TRUE(streamed->pixels == expected.pixels) << c.what;
  }
  // Failures keep their texts: a truncated file, a missing one, a folder.
  Bytes cut = test::tiff_of(noisy(2300, 300), dir.path() / "t.tif");
  // Unlike a PNG, which keeps the rows it has, a TIFF cut in half gives no picture. Both ways of
  // reading must fail, and with the same text.
  cut.resize(cut.size() / 2);
  const fs::path file = dir.path() / "cut.tif";
  test::write_bytes(file, cut);
  auto whole = decode::decode_generic(cut, "tif");
  auto streamed = decode::decode_generic_file(file, "tif");
  ASSERT_FALSE(whole.ok());
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), whole.error());
  EXPECT_EQ(decode::decode_generic_file(dir.path() / "missing.tif", "tif").error(),
            "Failed to open image: No such file or directory");
  EXPECT_EQ(decode::decode_generic_file(dir.path(), "tif").error(),
            "Failed to open image: not a regular file");
}

// A WebP is decoded at an integer shrink by the decoder's scaler, from the file as it is read
// when lossy: sizes and orientation must be those of the whole-picture path, the pixels close
// to it (the scaler averages boxes where the whole path filters), and identical unshrunk.
TEST(ImageThumbnail, WebpShrinkOnLoadKeepsSizesAndOrientation) {
  test::TempDir dir;
  std::mt19937 rng(7);
  auto photo = [&](uint32_t w, uint32_t h) {  // gradients, fine noise and hard edges
    picture::Picture p = picture::make(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* px = p.row(y) + size_t(x) * 3;
        // Marks blocks of 97 x 89 pixels along every fifth diagonal. There green jumps to 230,
        // above the 222 that gradient plus noise can reach (199 + 23), which makes hard edges and
        // keeps all values within a byte.
        const bool edge = (x / 97 + y / 89) % 5 == 0;
        px[0] = uint8_t((x / 8) % 200 + rng() % 24);
        px[1] = uint8_t(edge ? 230 : (y / 6) % 200 + rng() % 24);
        px[2] = uint8_t(((x + y) / 10) % 200 + rng() % 24);
      }
    return p;
  };
  struct Case {
    const char* what;
    Bytes webp;
    uint32_t shrink;     // the one the thumbnail picks
    bool whole = false;  // the loader cannot take it
  };
  // Each expected shrink is the largest that leaves the longer side, rounded up, at 512 or more.
  // 1023 / 2 rounds up to 512, so 2 is allowed; 2600 / 5 is 520 but 2600 / 6 only 434, so 5; 900 /
  // 2 is 450, so 1. The thumbnail is therefore never enlarged from a shrunken decode.
  const Case cases[] = {
      {"small, not shrunk", test::webp_of(photo(900, 600)), 1},
      {"just over twice the box", test::webp_of(photo(1023, 700)), 2},
      {"below the pre-fit", test::webp_of(photo(1500, 1000)), 2},
      {"pre-fitted, turned", test::webp_of(photo(2600, 1700), test::exif_tiff(6)), 5},
      {"tall, mirrored", test::webp_of(photo(700, 2300), test::exif_tiff(2)), 4},
      {"lossless", test::webp_of(photo(1800, 1200), {}, {.lossless = true}), 3},
      {"large colour profile", test::webp_of(photo(1300, 900), {}, {.icc_bytes = 70000}), 2},
      {"animated", test::webp_animation(1200, 800, {kRed, kBlue}), 2},
      {"animated, first frame on part of the canvas",
       test::webp_animation(1200, 800, {kRed, kBlue}, 600, 800), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "picture.webp";
    test::write_bytes(file, c.webp);
    // Today's whole-picture path.
    auto whole = decode::decode_generic(c.webp, "webp");
    ASSERT_TRUE(whole.ok()) << whole.error();
    // Files without an orientation count as upright, value 1.
    const uint32_t orientation = exif::read_orientation(c.webp.data(), c.webp.size()).value_or(1);
    // The reference thumbnail: decode whole, turn upright, then fit into 512. Turning before
    // fitting matters for comparing sizes, as the 2600 x 1700 picture with orientation 6 ends up
    // taller than wide.
    picture::Picture expected =
        resample::fit_within(picture::apply_orientation(std::move(*whole), orientation), 512,
                             resample::Filter::CatmullRom);
    // A shrink of 1 gives the real picture size. The size from decode_generic would not do for
    // choosing the shrink, since pictures above 2048 come back from it already fitted into 1024.
    auto full = decode::decode_webp_scaled(c.webp, 1);
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(webp_thumbnail_shrink(full->picture.width, full->picture.height), c.shrink);
    auto applied = decode::decode_webp_scaled(c.webp, c.shrink);
    ASSERT_TRUE(applied.ok()) << applied.error();
    // A decoder may answer with a smaller shrink than asked. When the first frame covers only part
    // of the canvas it decodes unshrunk and reports 1, so callers must go by the reported value
    // and not by their request.
    EXPECT_EQ(applied->shrink, c.whole ? 1u : c.shrink);
    auto got = thumbnail_picture(file.string(), "webp");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->width, expected.width);
    ASSERT_EQ(got->height, expected.height);
    ASSERT_EQ(got->channels, expected.channels);
    // Without a shrink both paths do the same work and must agree exactly. With one, the mean
    // difference per sample must stay below 3 of 255: enough for another averaging method, too
    // little for a shifted or wrongly turned picture.
    if (applied->shrink == 1) {
      EXPECT_TRUE(got->pixels == expected.pixels);
    } else {
      double sum = 0;
      for (size_t i = 0; i < got->pixels.size(); ++i)
        sum += std::abs(int(got->pixels[i]) - int(expected.pixels[i]));
      EXPECT_LT(sum / double(got->pixels.size()), 3.0);
    }
    // The loader takes the shrink chosen; from the file it gives the in-memory pixels.
    uint32_t asked = 0;
    auto from_file = decode::decode_webp_file(file, [&](uint32_t w, uint32_t h) {
      // Deliberately a different rule from the thumbnail's: 1023 / 512 gives 1 where the thumbnail
      // picks 2. That shows the loader obeys the callback and has no rule of its own.
      asked = std::max(w, h) / 512;  // any shrink, taken as given
      return asked;
    });
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    // Must follow the file decode, because `asked` is set by the callback during that call.
    auto in_memory = decode::decode_webp_scaled(c.webp, asked);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    EXPECT_EQ(from_file->shrink, in_memory->shrink);
    EXPECT_EQ(from_file->picture.width, in_memory->picture.width);
    EXPECT_TRUE(from_file->picture.pixels == in_memory->picture.pixels);
  }
  // A file that ends early fails with the whole path's text; missing files and folders too.
  Bytes cut = test::webp_of(photo(1500, 1000));
  cut.resize(cut.size() / 2);
  const fs::path file = dir.path() / "cut.webp";
  test::write_bytes(file, cut);
  // Taken from the bytes in memory, as the reference for the error text the thumbnail path must
  // give for the cut file.
  auto whole = decode::decode_generic(cut, "webp");
  ASSERT_FALSE(whole.ok());
  auto got = thumbnail_picture(file.string(), "webp");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), whole.error());
  EXPECT_EQ(thumbnail_picture((dir.path() / "missing.webp").string(), "webp").error(),
            "Failed to open image: No such file or directory");
  EXPECT_EQ(thumbnail_picture(dir.path().string(), "webp").error(),
            "Failed to open image: not a regular file");
}

// The decoder is chosen by extension and not by content: JPEG bytes named .png fail in the PNG
// decoder, and PNG bytes named .jpg fail with a JPEG header error. Each case also pins the text a
// user would see.
TEST(ImageThumbnail, DecoderChoiceAndFailures) {
  Library lib;
  Bytes jpeg = test::jpeg_of(test::solid(40, 20, kRed));
  Bytes png = test::png_of(test::solid(40, 20, kRed));
  Bytes bmp = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0};
  Bytes gif_bomb = test::gif_frames(4, 4, {kRed});
  // Bytes 6 to 9 of a GIF are the canvas width and height, two bytes each. Filled with 0xFF they
  // claim 65535 x 65535 for a file holding a 4 x 4 frame.
  gif_bomb[6] = gif_bomb[7] = gif_bomb[8] = gif_bomb[9] = 0xFF;
  struct Case {
    std::string name;
    std::optional<Bytes> bytes;  // absent: no such file
    std::string error;           // exact, or a prefix when it ends in "…"
  };
  const std::string limit = " pixels exceeds the decoding limit of ";
  // The claimed sizes have to be refused from the header, before memory for them is taken: 100000
  // x 100000 is ten thousand million pixels. The limit reported for the JPEG is four times that
  // for PNG and GIF. A missing JPEG also has its own wording, "Failed to open JPEG".
  const std::vector<Case> cases = {
      {"pic.bmp", bmp, "Failed to open image: the image format \"bmp\" is not supported"},
      {"pic.avif", jpeg, "Failed to open image: the image format \"avif\" is not supported"},
      {"noext", jpeg, "Failed to open image: the file has no extension"},
      {"jpeg.png", jpeg, "Failed to open image: …"},
      {"png.jpg", png, "JPEG header error: …"},
      {"text.gif", Bytes{'h', 'e', 'l', 'l', 'o'}, "Failed to open image: …"},
      {"text.webp", Bytes{'h', 'e', 'l', 'l', 'o'}, "Failed to open image: …"},
      {"text.tif", Bytes{'h', 'e', 'l', 'l', 'o'}, "Failed to open image: …"},
      {"cut.png", Bytes(png.begin(), png.begin() + long(png.size() / 2)),
       "Failed to open image: …"},
      {"missing.jpg", std::nullopt, "Failed to open JPEG: No such file or directory"},
      {"missing.webp", std::nullopt, "Failed to open image: No such file or directory"},
      {"bomb.png", test::png_claiming(100000, 100000),
       "Failed to open image: the picture of 100000 x 100000" + limit + "120000000 pixels"},
      {"bomb.jpg", test::jpeg_claiming(jpeg, 60000, 60000),
       "Failed to open image: the picture of 60000 x 60000" + limit + "480000000 pixels"},
      {"bomb.gif", gif_bomb,
       "Failed to open image: the picture of 65535 x 65535" + limit + "120000000 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = c.bytes ? lib.put(c.name, *c.bytes) : lib.path_of(c.name);
    auto thumb = resize_cached(src, "", lib.thumbs());
    ASSERT_FALSE(thumb.ok());
    if (c.error.ends_with("…")) {
      // The ellipsis is several bytes long in UTF-8, so its length is measured; dropping one char
      // would leave part of it in the prefix.
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(thumb.error().starts_with(prefix)) << thumb.error();
      EXPECT_GT(thumb.error().size(), prefix.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(thumb.error(), c.error);
    }
  }
  // Counts all files, so a temporary file left behind by a failure would be found as well as a
  // finished entry.
  EXPECT_EQ(files_under(lib.thumbs()), 0u);  // failures are never cached
}

// --- Damaged and unusual files ---------------------------------------------------------------

// A PNG assembled by hand from raw rows (each a filter byte and its RGB bytes), stored without
// compression so that a cut falls where the rows are.
Bytes raw_png(uint32_t w, uint32_t h, const Bytes& raw) {
  // Appends one PNG chunk: the big-endian length of the data alone, the type, the data, and a
  // checksum over type and data but not the length. A chunk without data thus takes 12 bytes,
  // which the missing-IEND case uses.
  auto chunk = [](Bytes& out, const char* type, const Bytes& data) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(data.size() >> (8 * i)));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    const uint32_t crc = test::crc32_of(typed.data(), typed.size());
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(crc >> (8 * i)));
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr.push_back(uint8_t(v >> (8 * i)));
  // Eight bits per sample, colour type 2 for RGB, then default compression and filtering and no
  // interlacing. Rows must therefore be one filter byte plus 3 * w bytes.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  // compressBound gives room for the worst case; compress2 then sets `size` to what it wrote, and
  // the buffer is trimmed to it before it becomes the data chunk. Level 0 stores the bytes as they
  // are.
  uLongf size = compressBound(uLong(raw.size()));
  Bytes z(size);
  EXPECT_EQ(compress2(z.data(), &size, raw.data(), uLong(raw.size()), 0), Z_OK);
  z.resize(size);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// Raw rows of a w x h picture, red above row `split` and blue from it on, every filter byte 0.
Bytes red_over_blue_rows(uint32_t w, uint32_t h, uint32_t split) {
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x)
      raw.insert(raw.end(), {uint8_t(y < split ? 255 : 0), 0, uint8_t(y < split ? 0 : 255)});
  }
  return raw;
}

// A damaged PNG should still show its good part: rows before the damage keep their pixels, those
// after it are black, and the picture keeps its full size. Only a file without a single readable
// row is an error.
TEST(ImageDamaged, PngsKeepTheRowsReadBeforeTheDamage) {
  Library lib;
  const uint32_t w = 64, h = 64;
  Bytes rows = red_over_blue_rows(w, h, 32);
  Bytes whole = raw_png(w, h, rows);
  Bytes bad_filter = rows;
  // A row is 1 + 64 * 3 = 193 bytes, so row 48 starts at byte 9264. PNG knows filter types 0 to 4,
  // and 9 makes the decoder stop there, with 48 good rows behind it.
  bad_filter[size_t(48) * (1 + w * 3)] = 9;  // row 48's filter byte
  // Cut inside the pixel data, after about three quarters of the rows.
  Bytes cut(whole.begin(), whole.begin() + long(whole.size() * 3 / 4));
  // Drops exactly the IEND chunk: 4 bytes of length, 4 of type and 4 of checksum. All the pixels
  // are still there, so nothing may turn black.
  Bytes no_end(whole.begin(), whole.end() - 12);  // IEND missing
  // A smaller picture whose one data chunk is shorter than the decoder's first read of it.
  Bytes small = raw_png(w / 2, h / 2, red_over_blue_rows(w / 2, h / 2, h / 4));
  // The small file has 3172 bytes, of which 2379 remain. 48 of those come before the rows, for
  // signature, header chunk, data chunk start and the stored block's own header, leaving 2331, or
  // 24 whole rows of 97 bytes.
  Bytes small_cut(small.begin(), small.begin() + long(small.size() * 3 / 4));
  struct Case {
    const char* name;
    Bytes bytes;
    bool bottom_black;  // the rows after the damage
  } cases[] = {{"bad-filter.png", raw_png(w, h, bad_filter), true},
               {"cut.png", cut, true},
               {"small-cut.png", small_cut, true},
               {"no-end.png", no_end, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = thumbnail_picture(lib.put(c.name, c.bytes), "png");
    ASSERT_TRUE(pic.ok()) << pic.error();
    EXPECT_EQ(std::make_pair(pic->width, pic->height), std::make_pair(512u, 512u));
    // The 64-row pictures are enlarged 8 times, so output rows 64, 320 and 500 show source rows 8,
    // 40 and 62: red, blue before the damage at row 48, and after it. In the 32-row picture they
    // are rows 4, 20 and 31, around its cut after row 24.
    EXPECT_TRUE(test::near(test::pixel(*pic, 256, 64), kRed));
    EXPECT_TRUE(test::near(test::pixel(*pic, 256, 320), kBlue));
    EXPECT_TRUE(test::near(test::pixel(*pic, 256, 500), c.bottom_black ? Rgb{0, 0, 0} : kBlue));
  }
  // Every row wholly before the cut is kept, none lost with the piece the cut falls in: the cut
  // leaves 24 of the small picture's 32 rows (of 97 bytes each, stored).
  auto small_pic = decode::decode_png(small_cut);
  ASSERT_TRUE(small_pic.ok()) << small_pic.error();
  // Row 23 is the last whole one and row 24 the first lost. Checking both sides shows that neither
  // a good row is dropped nor a partial one shown.
  EXPECT_TRUE(test::near(test::pixel(*small_pic, 16, 23), kBlue));
  EXPECT_TRUE(test::near(test::pixel(*small_pic, 16, 24), Rgb{0, 0, 0}));
  // Damage before the first row leaves nothing to show: the decoder's error stays.
  Bytes header_only(whole.begin(), whole.begin() + 8 + 25 + 8 + 2);
  // What is left is the 8-byte signature, the 25-byte header chunk, the data chunk's length and
  // type, and 2 bytes of its data: the size is known but no pixel is.
  auto none = resize_cached(lib.put("header-only.png", header_only), "", lib.thumbs());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("Failed to open image: ")) << none.error();
  auto empty = resize_cached(lib.put("empty.gif", {}), "", lib.thumbs());
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("Failed to open image: ")) << empty.error();
}

// A one-row TIFF of `w` pixels with the given samples (host byte order), written by libtiff.
Bytes sample_tiff(const fs::path& scratch, uint32_t w, uint16_t bits, uint16_t format,
                  uint16_t photometric, uint16_t per_pixel, const void* samples) {
  TIFF* t = TIFFOpen(scratch.c_str(), "w");
  EXPECT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, per_pixel);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  // libtiff takes a non-const pointer for the samples, hence the cast.
  TIFFWriteScanline(t, const_cast<void*>(samples), 0, 0);
  // Closing writes out the pending data and the directory, so it must come before the file is read
  // back.
  TIFFClose(t);
  return test::read_bytes(scratch);
}

// Each sample type gets three pixels with known results, most easily seen at the lowest, middle
// and highest value. The thumbnail path is run as well, to show that such files get through
// fitting and encoding.
TEST(ImageDamaged, TiffSamplesTheRgbaReaderRefuses) {
  Library lib;
  // One scratch name is enough: each sample_tiff call returns the file's bytes before the next
  // entry of the braced list is evaluated, and so before the file is written again.
  const fs::path scratch = lib.dir.path() / "scratch.tif";
  const float unit[] = {0.0f, 0.5f, 1.0f};                // floating point within 0..1: its scale
  // Stretching maps the lowest sample to 0 and the highest to 255: 40 lies at (40 + 10) / 100 =
  // 0.5 of the range and becomes 128. For signed samples 32768 / 65535 gives 128 as well. With
  // white as zero the result is inverted, so 0.5 becomes 127.
  const float wide[] = {-10.0f, 40.0f, 90.0f};            // otherwise stretched over its range
  const int32_t whole[] = {0, 32768, 65535};              // signed: stretched too
  const uint32_t deep[] = {0, 0x80000000u, 0xFFFFFFFFu};  // unsigned: its whole range
  const uint16_t cmyk[] = {65535, 0, 0, 0, 0, 0, 0, 65535, 0, 0, 0, 0};  // cyan, black, paper
  struct Case {
    const char* name;
    Bytes bytes;
    std::array<Rgb, 3> want;
  } cases[] = {
      {"unit.tif",
       sample_tiff(scratch, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 1, unit),
       {{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}}},
      {"wide.tif",
       sample_tiff(scratch, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 1, wide),
       {{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}}},
      {"white-is-zero.tif",
       sample_tiff(scratch, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISWHITE, 1, unit),
       {{{255, 255, 255}, {127, 127, 127}, {0, 0, 0}}}},
      {"signed.tif",
       sample_tiff(scratch, 3, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, 1, whole),
       {{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}}},
      {"deep.tif",
       sample_tiff(scratch, 3, 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, 1, deep),
       {{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}}},
      {"cmyk16.tif",
       sample_tiff(scratch, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, 4, cmyk),
       {{{0, 255, 255}, {0, 0, 0}, {255, 255, 255}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = decode::decode_generic_file(lib.put(c.name, c.bytes), "tif");
    ASSERT_TRUE(pic.ok()) << pic.error();
    ASSERT_EQ(std::make_pair(pic->width, pic->height), std::make_pair(3u, 1u));
    for (uint32_t x = 0; x < 3; ++x)
      EXPECT_TRUE(test::near(test::pixel(*pic, x, 0), c.want[x], 2)) << x;
    auto thumb = resize_cached(lib.path_of(c.name), "", lib.thumbs());
    EXPECT_TRUE(thumb.ok()) << thumb.error();
  }
}

// Files nobody here made (scripts/setup fetches them) that other thumbnailers show: each gets
// its thumbnail of the expected shape.
TEST(ImageDamaged, PublicTestImagesGetTheirThumbnails) {
  Library lib;
  const fs::path images = test::test_images_dir();
  struct Case {
    const char* path;
    uint32_t width, height;
  } cases[] = {
      {"pillow/truncated_image.png", 512, 384},
      {"pillow/truncated_end_chunk.png", 512, 512},
      {"pillow/broken_data_stream.png", 512, 512},
      {"pillow/no_palette.gif", 512, 512},
      {"pillow/issue_2811.gif", 512, 512},
      {"pillow/16_bit_binary_pgm.tiff", 102, 512},
      {"pillow/hopper_unknown_pixel_mode.tif", 512, 512},
      {"pillow/tiff_strip_cmyk_16l_jpeg.tif", 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Checked before decoding, so that a missing download is reported with what to do about it and
    // not as a decoder error.
    ASSERT_TRUE(fs::exists(images / c.path)) << "run scripts/setup";
    auto thumb = resize_cached((images / c.path).string(), "", lib.thumbs());
    ASSERT_TRUE(thumb.ok()) << thumb.error();
    EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(int(c.width), int(c.height)));
  }
}

// --- Cache -----------------------------------------------------------------------------------

TEST(ImageCache, KeysHitsAndNewVersions) {
  // Pins the key for known inputs. Entry file names are built from it, so any change to how path
  // and time are hashed would leave existing entries unfound and have every thumbnail made again.
  EXPECT_EQ(cache_hash("/Users/a/b.jpg", "2024-01-15T14:30:45.123Z"),
            "fc28c44049eda791578184aef88c26dca7e3a468afeec98073990bf97cbcf8be");
  EXPECT_EQ(cache_hash("/x/y.png", ""),
            "1f804c626615162b85dc8f54f6cf287a26041e5fce28e3ee61fc92b668151ab3");

  Library lib;
  std::string src = lib.put("a.jpg", test::jpeg_of(test::solid(100, 50, kRed)));
  auto first = resize_cached(src, "v1", lib.thumbs());
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string key = cache_hash(src, "v1");
  // Entries are spread over folders named after the key's first two characters: a key starting
  // "1f80" is stored as "1f/1f80….jpg".
  fs::path entry = lib.thumbs() / key.substr(0, 2) / (key + ".jpg");
  EXPECT_EQ(test::read_bytes(entry), *first);

  // A hit never looks at the source: it may change or vanish.
  test::write_bytes(src, test::jpeg_of(test::solid(100, 50, kBlue)));
  auto again = resize_cached(src, "v1", lib.thumbs());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  fs::remove(src);
  again = resize_cached(src, "v1", lib.thumbs());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // Another modification time is another entry, made from the file as it is now.
  auto other = resize_cached(src, "v2", lib.thumbs());
  // The source was removed above, so a request under "v2" has nothing to read and fails. That it
  // fails at all proves the "v1" entry was not used for it, and the single .jpg counted below is
  // that older entry.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Failed to open JPEG: No such file or directory");
  EXPECT_EQ(files_under(lib.thumbs(), ".jpg"), 1u);
  EXPECT_EQ(files_under(lib.thumbs(), ".tmp"), 0u);
}

// Covers the two ways the cache can get in the way: an entry that exists but cannot be read is an
// error, while a result that cannot be stored is still returned.
TEST(ImageCache, UnreadableEntryAndUnwritableFolder) {
  Library lib;
  std::string src = lib.put("a.png", test::png_of(test::solid(10, 10, kRed)));
  const std::string key = cache_hash(src, "");
  // Puts a folder where the entry file belongs. That differs from a missing entry, which would
  // simply be made.
  fs::create_directories(lib.thumbs() / key.substr(0, 2) / (key + ".jpg"));
  auto r = resize_cached(src, "", lib.thumbs());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to read cached resize: not a regular file");

  // A cache folder that cannot be written still gives the thumbnail, every time.
  Library blocked;
  fs::create_directories(blocked.data());
  // A plain one-byte file takes the cache folder's place, so no folder can be created below it and
  // no entry written.
  test::write_bytes(blocked.thumbs(), {1});
  std::string src2 = blocked.put("b.png", test::png_of(test::solid(10, 10, kRed)));
  // The second round finds nothing stored and has to make the thumbnail again from the source.
  for (int i = 0; i < 2; ++i) {
    auto t = resize_cached(src2, "", blocked.thumbs());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(test::jpeg_size(*t), std::make_pair(512, 512));
  }
}

// Eight threads at a time ask for each of three uncached pictures. All must get the same bytes,
// and racing writers must leave one entry per picture and no temporary file.
TEST(ImageCache, ConcurrentRequestsAgree) {
  Library lib;
  std::vector<std::string> sources;
  // Widths of 800, 900 and 1000 give thumbnails of different heights, so an answer mixed up
  // between sources would differ.
  for (int i = 0; i < 3; ++i)
    sources.push_back(lib.put("c" + std::to_string(i) + ".jpg",
                              test::jpeg_of(test::quadrants(800 + 100 * i, 600))));
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::string> bodies(24);
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&, t] {
      SchemeResponse r = handle_scheme_request(lib.app(), uri_of(sources[t % 3], "?mtime=7"));
      bodies[t] =
          r.status == 200 ? text_of(r) : "status " + std::to_string(r.status) + ": " + text_of(r);
    });
  // All threads must be joined before the bodies are read or the cache files counted.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 24; ++t) {
    EXPECT_EQ(bodies[t], bodies[t % 3]) << t;
    // Equal bodies alone are not enough: three failing sources could agree with themselves. A
    // failed request is stored as text starting with "status", which a JPEG body cannot start
    // with.
    EXPECT_FALSE(bodies[t].starts_with("status"));
  }
  EXPECT_EQ(files_under(lib.thumbs(), ".jpg"), 3u);
  EXPECT_EQ(files_under(lib.thumbs(), ".tmp"), 0u);
}

// --- HEIC ------------------------------------------------------------------------------------

TEST(ImageHeic, ThumbnailAndFullResolution) {
  Library lib;
  std::string src = lib.put("IMG_0001.HEIC", test::heic_of(test::quadrants(640, 480)));
  auto thumb = resize_cached(src, "m", lib.thumbs());
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(512, 384));
  expect_corners(decoded(*thumb), {kRed, kGreen, kWhite, kBlue}, "thumbnail");

  auto full = fullres_cached(src, "m", lib.fullres());
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(test::jpeg_size(*full), std::make_pair(640, 480));
  expect_corners(decoded(*full), {kRed, kGreen, kWhite, kBlue}, "full");
  // Full-size conversions use the same key as thumbnails but a folder of their own and the
  // "-fullres.jpg" ending, so the two sizes of one source cannot be taken for each other.
  const std::string key = cache_hash(src, "m");
  EXPECT_EQ(test::read_bytes(lib.fullres() / key.substr(0, 2) / (key + "-fullres.jpg")), *full);
  EXPECT_EQ(files_under(lib.fullres(), ".tmp"), 0u);

  // Both are served from the caches once made.
  fs::remove(src);
  auto thumb2 = resize_cached(src, "m", lib.thumbs());
  auto full2 = fullres_cached(src, "m", lib.fullres());
  ASSERT_TRUE(thumb2.ok() && full2.ok());
  EXPECT_EQ(*thumb2, *thumb);
  EXPECT_EQ(*full2, *full);
  // The file is gone by now, so the answer can come only from the entry made above: "mtime=m" has
  // to lead to the same key as the direct call with "m".
  SchemeResponse r = handle_scheme_request(lib.app(), uri_of(src, "?mtime=m&full=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.body, *full);
}

TEST(ImageHeic, ContainerRotationAppliedButNotExif) {
  Library lib;
  picture::Picture q = test::quadrants(640, 480);
  // The container's transform is libheif's to apply; the EXIF orientation is ignored.
  std::string rotated = lib.put("rotated.heic", test::heic_of(q, heif_orientation_rotate_90_cw));
  // The EXIF data asks for a quarter turn while the container asks for none. The expected 512 x
  // 384 shows that the container wins; applying both would turn a photo twice.
  std::string exif =
      lib.put("exif.heif", test::heic_of(q, heif_orientation_normal, test::exif_tiff(6)));
  auto a = resize_cached(rotated, "", lib.thumbs());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(test::jpeg_size(*a), std::make_pair(384, 512));
  expect_corners(decoded(*a), {kBlue, kRed, kGreen, kWhite}, "rotated");
  auto b = resize_cached(exif, "", lib.thumbs());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(test::jpeg_size(*b), std::make_pair(512, 384));
}

// The same broken file gives different texts for thumbnail and full size, and the scheme answers
// 400 with the text as body. Nothing may be stored for it.
TEST(ImageHeic, DamagedFiles) {
  Library lib;
  std::string src = lib.put("broken.heic", Bytes{'n', 'o', 't', ' ', 'h', 'e', 'i', 'c'});
  auto thumb = resize_cached(src, "", lib.thumbs());
  ASSERT_FALSE(thumb.ok());
  EXPECT_TRUE(thumb.error().starts_with("HEIC thumbnail failed: ")) << thumb.error();
  SchemeResponse r = handle_scheme_request(lib.app(), uri_of(src, "?full=1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(text_of(r).starts_with("HEIC convert failed: ")) << text_of(r);
  EXPECT_EQ(files_under(lib.fullres()), 0u);
}

// Sizes and pixels are those after the container's rotation: the 640 x 480 picture is reported,
// and decoded at each shrink, as 480 x 640.
TEST(ImageHeic, ReducedDecodeAveragesBlocks) {
  const Bytes heic = test::heic_of(test::quadrants(640, 480), heif_orientation_rotate_90_cw);
  auto size = decode::heif_size(heic);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(std::make_pair(size->width, size->height), std::make_pair(480u, 640u));
  // 7 divides neither 480 nor 640, so the last blocks at the edges are only partly covered, which
  // 1 and 4 do not bring about.
  for (uint32_t shrink : {1u, 4u, 7u}) {
    SCOPED_TRACE(shrink);
    auto pic = decode::decode_heif(heic, shrink);
    ASSERT_TRUE(pic.ok()) << pic.error();
    EXPECT_EQ(pic->width, decode::scaled_side(480, shrink));
    EXPECT_EQ(pic->height, decode::scaled_side(640, shrink));
    expect_corners(*pic, {kBlue, kRed, kGreen, kWhite}, "reduced");
  }
  EXPECT_FALSE(decode::decode_heif_thumbnail(heic, 1).has_value());  // it has none
}

// A 200-megapixel phone photo (16320 x 12240, above the decoding budget): its thumbnail is the
// file's own, its preview a decode reduced by halves within the budget, upright both.
TEST(ImageHeic, PhotoAboveTheDecodingBudget) {
  Library lib;
  const fs::path photo = test::test_images_dir() / "heif/heif_special/200MP.heic";
  ASSERT_TRUE(fs::exists(photo)) << "run scripts/setup";
  auto thumb = resize_cached(photo.string(), "", lib.thumbs());
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(test::jpeg_size(*thumb), std::make_pair(384, 512));
  auto full = fullres_cached(photo.string(), "", lib.fullres());
  ASSERT_TRUE(full.ok()) << full.error();
  // One halving is enough: 16320 x 12240 is about 200 million pixels, 8160 x 6120 about 50
  // million. Upright, that is 6120 x 8160, the shape the 384 x 512 thumbnail has too.
  EXPECT_EQ(test::jpeg_size(*full), std::make_pair(6120, 8160));
}

// --- TIFF at full size ------------------------------------------------------------------------

// The web view shows no TIFF: a full-size request answers the JPEG conversion, upright as the
// thumbnail is, cached beside the HEIC conversions; a TIFF that cannot be decoded is refused.
TEST(ImageTiff, FullResolutionIsAJpegConversion) {
  Library lib;
  const picture::Picture q = test::quadrants(640, 480);
  struct Case {
    const char* name;
    uint16_t orientation;
    std::pair<int, int> size;
    std::array<Rgb, 4> corners;
  } cases[] = {
      {"plain.tif", 1, {640, 480}, {kRed, kGreen, kWhite, kBlue}},
      {"turned.TIFF", 6, {480, 640}, {kBlue, kRed, kGreen, kWhite}},
  };
  // Each source is requested, removed and requested again under the same time, so the second
  // answer must come from the entry whose path is checked in between.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = lib.put(c.name, test::tiff_of(q, lib.dir.path() / "scratch", c.orientation));
    SchemeResponse r = handle_scheme_request(lib.app(), uri_of(src, "?mtime=7&full=1"));
    ASSERT_EQ(r.status, 200) << text_of(r);
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(test::jpeg_size(r.body), c.size);
    expect_corners(decoded(r.body), c.corners, c.name);
    const std::string key = cache_hash(src, "7");
    EXPECT_EQ(test::read_bytes(lib.fullres() / key.substr(0, 2) / (key + "-fullres.jpg")), r.body);
    // Served from the cache once made.
    fs::remove(src);
    SchemeResponse again = handle_scheme_request(lib.app(), uri_of(src, "?mtime=7&full=1"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
  }
  EXPECT_EQ(files_under(lib.fullres(), ".tmp"), 0u);

  // Taken after the good files, so that the count at the end shows whether a failed conversion has
  // added anything.
  const size_t entries = files_under(lib.fullres());
  Bytes cut = test::tiff_of(q, lib.dir.path() / "scratch");
  // A third of the file is too little to decode. The other case has a valid TIFF start but ends
  // inside the four-byte offset of its directory.
  cut.resize(cut.size() / 3);
  for (const auto& [name, bytes] :
       {std::pair<std::string, Bytes>{"broken.tif", Bytes{'I', 'I', '*', 0, 'x', 'y'}},
        {"cut.tiff", cut}}) {
    SCOPED_TRACE(name);
    SchemeResponse r = handle_scheme_request(lib.app(), uri_of(lib.put(name, bytes), "?full=1"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_TRUE(text_of(r).starts_with("Failed to open image: ")) << text_of(r);
  }
  EXPECT_EQ(files_under(lib.fullres()), entries);  // failures are never cached
}

// Above the budget a TIFF is reduced by halves until it is within it, row by row.
TEST(ImageTiff, FullResolutionHalvedWithinTheBudget) {
  test::TempDir dir;
  const fs::path file = dir.path() / "big.tif";
  test::write_bytes(file, test::tiff_of(test::quadrants(640, 480), dir.path() / "scratch"));
  // The budget is inclusive: 307200 pixels pass unreduced, while one less forces a halving to 320
  // x 240. For 10000 the halves go 320 x 240, then 160 x 120 with 19200 pixels, still too many,
  // then 80 x 60 with 4800.
  struct Case {
    uint64_t within;
    uint32_t width, height;
  } cases[] = {{640 * 480, 640, 480}, {640 * 480 - 1, 320, 240}, {100 * 100, 80, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.within);
    auto pic = decode::decode_tiff_file(file, c.within);
    ASSERT_TRUE(pic.ok()) << pic.error();
    EXPECT_EQ(std::make_pair(pic->width, pic->height), std::make_pair(c.width, c.height));
    expect_corners(*pic, {kRed, kGreen, kWhite, kBlue}, "halved");
  }
}

// --- Video -----------------------------------------------------------------------------------

TEST(ImageVideo, FrameThumbnailsKeyedByWholePath) {
  Library lib;
  // The colon could be taken for a protocol name by ffmpeg, and the literal "%20" would become a
  // space if the path were decoded twice; uri_of encodes it as "%2520", so one decoding brings it
  // back.
  fs::path one = lib.dir.path() / "one: a%20b" / "clip.mp4";
  fs::path two = lib.dir.path() / "two" / "clip.mp4";
  fs::create_directories(one.parent_path());
  fs::create_directories(two.parent_path());
  test::make_mp4(one, "red", 320, 240);
  test::make_mp4(two, "blue", 240, 320);
  // Both videos have the same file name and time, so only the whole path tells their entries
  // apart. One goes straight to the video function and the other through thumbnail_cached, which
  // has to find its way there by extension.
  auto a = extract_video_thumbnail(one.string(), "1", lib.thumbs());
  auto b = thumbnail_cached(two.string(), "1", lib.thumbs());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(test::jpeg_size(*a), std::make_pair(512, 384));
  EXPECT_EQ(test::jpeg_size(*b), std::make_pair(384, 512));
  picture::Picture pa = decoded(*a), pb = decoded(*b);
  EXPECT_TRUE(test::near(test::pixel(pa, 256, 192), kRed, 30));
  EXPECT_TRUE(test::near(test::pixel(pb, 192, 256), kBlue, 30));
  EXPECT_EQ(files_under(lib.thumbs(), ".jpg"), 2u);

  SchemeResponse r = handle_scheme_request(lib.app(), uri_of(one.string(), "?mtime=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/jpeg");
  // The thumbnail made by the direct call has the same path and time, so the scheme must return
  // those same bytes.
  EXPECT_EQ(r.body, *a);

  // The command always takes the picture path, which has no decoder for videos.
  auto cmd = image_resize_to_bytes(lib.app(), two.string(), "2");
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error(), "Failed to open image: the image format \"mp4\" is not supported");
}

TEST(ImageVideo, ReadsTheFrameAsFfmpegWritesIt) {
  std::string two_by_one = "P6\n2 1\n255\n";
  // The length is given explicitly, so the string takes exactly these six samples, two RGB pixels.
  two_by_one += std::string("\x01\x02\x03\xfa\xfb\xfc", 6);
  auto pic = video::decode_ppm(two_by_one);
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 2u);
  EXPECT_EQ(pic->height, 1u);
  EXPECT_EQ(pic->pixels, (std::vector<uint8_t>{1, 2, 3, 250, 251, 252}));
  // Comments between the numbers; samples that are white-space bytes themselves.
  auto commented = video::decode_ppm("P6 # made here\n1\t1 255\n\n\n\n");
  // Just one white-space byte ends the header after 255. Skipping all white space there would
  // swallow the three newlines that are the pixel.
  ASSERT_TRUE(commented.ok()) << commented.error();
  EXPECT_EQ(commented->pixels, (std::vector<uint8_t>{'\n', '\n', '\n'}));

  // Sizes get two kinds of refusal. 99999999999 does not fit 32 bits and is a malformed header;
  // 4294967295 fits, but the bytes needed, its square times 3, exceed 64 bits and must be reported
  // as truncated and not wrap to a small number. The 2 x 2 picture has 11 of its 12 bytes.
  const std::pair<std::string, std::string> bad[] = {
      {"", "not a binary PPM picture"},
      {"\x89PNG\r\n", "not a binary PPM picture"},
      {"P3\n1 1\n255\n0 0 0", "not a binary PPM picture"},
      {"P6\n1 1\n255", "malformed PPM header"},
      {"P6\n0 1\n255\n", "malformed PPM header"},
      {"P6\n1\n255\nxyz", "malformed PPM header"},
      {"P6\n99999999999 1\n255\n", "malformed PPM header"},
      {"P6\n1 1\n65535\n012345", "PPM samples of more than 8 bits are not supported"},
      {"P6\n2 2\n255\n0123456789a", "truncated PPM picture"},
      {"P6\n4294967295 4294967295\n255\n012", "truncated PPM picture"},
  };
  for (const auto& [bytes, text] : bad) {
    auto r = video::decode_ppm(bytes);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error(), text) << bytes;
  }
}

TEST(ImageVideo, FfmpegIsGivenOnlyALocalFile) {
  // A path holding what ffmpeg might read as an option, a pipe separator or a protocol.
  auto args = video::ffmpeg_arguments("/photos/-x|concat:y.mov");
  auto has_pair = [&](const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == a && args[i + 1] == b) return true;
    return false;
  };
  EXPECT_EQ(args.front(), "-nostdin");
  // Options count only with their value right behind them, hence the search for neighbouring
  // pairs. The "file:" prefix makes the rest a plain path, and the whitelist keeps input to local
  // files. The output, "pipe:1", is standard output and has to come last.
  EXPECT_TRUE(has_pair("-protocol_whitelist", "file"));
  EXPECT_TRUE(has_pair("-i", "file:/photos/-x|concat:y.mov"));
  EXPECT_EQ(args.back(), "pipe:1");
}

// The frame decoded in process against the ffmpeg program's frame of the same file: the same
// size and orientation, nearly the same pixels; containers, sizes and display matrices.
TEST(ImageVideo, FrameInProcessMatchesTheProgram) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* make;  // ffmpeg arguments after the input
    int rotate;        // the display matrix's rotation tag, 0 for none
    uint32_t width, height;
  };
  // Frames are only reduced to 512, not enlarged: 320 x 240 stays as it is, while 240 x 1000
  // becomes 123 x 512, from 122.88. A 640 x 360 video tagged 90 or 270 is turned to 360 x 640 and
  // so gives 288 x 512.
  const Case cases[] = {
      {"small.mp4", "-s 320x240", 0, 320, 240},
      {"large.mkv", "-s 1920x1080", 0, 512, 288},
      {"tall.avi", "-s 240x1000 -c:v mpeg4", 0, 123, 512},
      {"turned.mov", "-s 640x360", 90, 288, 512},
      {"upside.mp4", "-s 640x360", 180, 512, 288},
      {"left.mp4", "-s 640x360", 270, 288, 512},
      {"web.webm", "-s 400x300 -c:v libvpx", 0, 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    // A turned clip is made in two steps, first an untagged "plain-" file and then the tagged
    // copy. Without rotation the first file is already the one under test.
    const fs::path made = c.rotate ? dir.path() / ("plain-" + std::string(c.name)) : file;
    const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error ";
    std::string cmd = ffmpeg + "-f lavfi -i testsrc2=d=0.2 " + c.make + " -pix_fmt yuv420p -y '" +
                      made.string() + "'";
    // The muxer writes the rotation tag only when the stream is copied.
    if (c.rotate)
      cmd += " && " + ffmpeg + "-i '" + made.string() +
             "' -c copy -metadata:s:v:0 rotate=" + std::to_string(c.rotate) + " -y '" +
             file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto ours = video::first_frame(file);
    ASSERT_TRUE(ours.ok()) << ours.error();
    auto program = video::extract_frame(file);
    ASSERT_TRUE(program.ok()) << program.error();
    auto theirs = video::decode_ppm(*program);
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_EQ(std::make_pair(ours->width, ours->height), std::make_pair(c.width, c.height));
    // Equal sizes are asserted first because the loop below indexes both pixel buffers by the
    // length of one.
    ASSERT_EQ(std::make_pair(ours->width, ours->height),
              std::make_pair(theirs->width, theirs->height));
    uint64_t diff = 0;
    for (size_t i = 0; i < ours->pixels.size(); ++i)
      diff += uint64_t(std::abs(int(ours->pixels[i]) - int(theirs->pixels[i])));
    // A mean difference of 2 of 255 per sample leaves room for different scaling and rounding, but
    // not for another frame or a wrong turn.
    EXPECT_LT(double(diff) / double(ours->pixels.size()), 2.0);
  }
}

// Only a regular file of a plain video container is opened: no FIFO that would block, no list
// that names other files, no stream-less file.
TEST(ImageVideo, FrameInProcessRefusesWhatIsNoVideoFile) {
  test::TempDir dir;
  const fs::path real = dir.path() / "real.mp4";
  test::make_mp4(real, "red", 64, 48);
  // Opening a FIFO for reading waits until something writes to it, and here nothing does, so an
  // implementation that opened it plainly would hang.
  const fs::path fifo = dir.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path list = dir.path() / "list.mp4";
  // The stream is a temporary and is closed at the end of this statement, so the list is complete
  // on disk before anything opens it.
  std::ofstream(list) << "ffconcat version 1.0\nfile '" << real.string() << "'\n";
  const fs::path sound = dir.path() / "sound.mp4";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=d=0.2 -y '" + sound.string() +
      "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const fs::path& p : {fifo, list, sound, dir.path(), dir.path() / "missing.mp4"}) {
    auto r = video::first_frame(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_TRUE(r.error().starts_with("ffmpeg failed: ")) << r.error();
  }
  // Shows that the file named in the list is a good video, so the list was refused for being a
  // list and not for what it points to.
  ASSERT_TRUE(video::first_frame(real).ok());
}

// Failed video thumbnails answer 404, whether the file is junk or missing, where failed pictures
// answer 400. The body still carries the ffmpeg error as text, and nothing is cached.
TEST(ImageVideo, FailuresAreNotFound) {
  Library lib;
  std::string junk = lib.put("junk.mov", Bytes(2000, 'x'));
  for (const std::string& src : {junk, lib.path_of("missing.mkv")}) {
    SchemeResponse r = handle_scheme_request(lib.app(), uri_of(src, "?mtime=1"));
    EXPECT_EQ(r.status, 404) << src;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_TRUE(text_of(r).starts_with("ffmpeg failed: ")) << text_of(r);
  }
  EXPECT_EQ(files_under(lib.thumbs()), 0u);
}

// --- The scheme ------------------------------------------------------------------------------

TEST(ImageScheme, ParsesRequests) {
  struct Case {
    std::string uri;
    std::string path;
    bool full;
    std::string mtime;
    std::string ext;
  };
  // The host is not checked, and one slash after it is dropped, so "//etc" keeps one. Only the
  // exact "full=1" asks for full size, and the last of repeated keys wins. The modification time
  // is kept undecoded and split at the first '=', so "x=y" survives. In the path '+' stays a plus,
  // broken escapes such as "%zz" are left alone, and a fragment is cut off.
  const Case cases[] = {
      {"image://localhost/%2FUsers%2Fa%2Fb.jpg?mtime=2024-01-15T14:30:45.123Z", "/Users/a/b.jpg",
       false, "2024-01-15T14:30:45.123Z", "jpg"},
      {"image://localhost/%2Fa%2Fb.PNG?mtime=1&full=1", "/a/b.PNG", true, "1", "png"},
      {"image://localhost/%2Fb.jpg?full=true", "/b.jpg", false, "", "jpg"},
      {"image://localhost/%2Fb.jpg?full=yes", "/b.jpg", false, "", "jpg"},
      {"image://localhost/%2Fb.jpg?full=1&full=0", "/b.jpg", false, "", "jpg"},
      {"image://localhost/%2Fb.jpg?full=0&full=1", "/b.jpg", true, "", "jpg"},
      {"image://localhost/%2Fb.jpg?FULL=1&mtime=", "/b.jpg", false, "", "jpg"},
      {"image://localhost/%2Fb.jpg?mtime=a%20b&mtime=c%3Dd", "/b.jpg", false, "c%3Dd", "jpg"},
      {"image://localhost/%2Fb.jpg?full&mtime=x=y", "/b.jpg", false, "x=y", "jpg"},
      {"image://localhost/Users/a/b.jpg", "Users/a/b.jpg", false, "", "jpg"},
      {"image://localhost//etc/b.jpg", "/etc/b.jpg", false, "", "jpg"},
      {"image://other/%2Fa+b%zz%2.Tar%2EgZ#frag", "/a+b%zz%2.Tar.gZ", false, "", "gz"},
      {"image://localhost/%2Fh%2F.hidden", "/h/.hidden", false, "", ""},
      {"image://localhost/%2Fa.d%2Fname", "/a.d/name", false, "", ""},
      {"image://localhost/%2Fname.", "/name.", false, "", ""},
      {"image://localhost/%2Fclip.MOV%2F", "/clip.MOV/", false, "", "mov"},
      {"image://localhost/%2F%C3%A9t%C3%A9.JPG", "/\xC3\xA9t\xC3\xA9.JPG", false, "", "jpg"},
      {"image://localhost/?mtime=1", "", false, "1", ""},
      {"image://localhost", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto parsed = parse_request(c.uri);
    ASSERT_TRUE(std::holds_alternative<ImageRequest>(parsed));
    const auto& r = std::get<ImageRequest>(parsed);
    EXPECT_EQ(r.source_path, c.path);
    EXPECT_EQ(r.full, c.full);
    EXPECT_EQ(r.mtime, c.mtime);
    // The extension is lower-cased and taken from the last path component, ignoring a trailing
    // slash: "/clip.MOV/" gives "mov". A dot in a folder name, a leading dot as in ".hidden", or a
    // final dot gives none.
    EXPECT_EQ(r.extension, c.ext);
  }
}

// The index counts decoded bytes, not URI characters: in "x%E2%82%28" the bad sequence starts at
// 1. Its length is the part that was valid so far, so E2 82 before a wrong byte is 2. ED A0 would
// begin a surrogate and fails after 1 byte, and input that ends too early is called incomplete.
TEST(ImageScheme, RefusesPathsThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"%FF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab%E2%82", "incomplete utf-8 byte sequence from index 2"},
      {"%C3%28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x%E2%82%28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"%F0%9F%98%28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"%ED%A0%80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"%C0%AF", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  test::TempDir dir;
  AppHandle app{AppPaths{dir.path(), {}}, {}};
  for (const auto& [path, why] : cases) {
    SchemeResponse r = handle_scheme_request(app, "image://localhost/" + path + "?mtime=1");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(text_of(r), "Invalid path encoding: " + why);
  }
}

// A NUL cut into the path would let the text after it pick the served type.
TEST(ImageScheme, RefusesPathsWithNul) {
  Library lib;
  std::string notes = lib.put("notes.txt", Bytes{'<', 's', 'v', 'g', '>'});
  const std::string base = uri_of(notes, "");
  // The index equals the length of the real path, since the NUL comes right after it. A system
  // call would stop there and open notes.txt, while the extension would be read as svg or jpg, so
  // the request is refused for both sizes.
  const std::pair<std::string, std::string> cases[] = {
      {base + "%00.svg?full=1",
       "Invalid path encoding: NUL byte at index " + std::to_string(notes.size())},
      {base + "%00.jpg?mtime=1",
       "Invalid path encoding: NUL byte at index " + std::to_string(notes.size())},
      {"image://localhost/%00", "Invalid path encoding: NUL byte at index 0"},
  };
  for (const auto& [uri, why] : cases) {
    SCOPED_TRACE(uri);
    SchemeResponse r = handle_scheme_request(lib.app(), uri);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(text_of(r), why);
  }
}

TEST(ImageScheme, ResponsesAndStatuses) {
  Library lib;
  Bytes jpeg = test::jpeg_of(test::solid(64, 48, kRed));
  std::string jpg = lib.put("b.jpg", jpeg);
  std::string png = lib.put("b.PNG", test::png_of(test::solid(8, 8, kRed)));
  std::string avif = lib.put("b.avif", Bytes{1, 2, 3});
  std::string text = lib.put("text.jpg", Bytes{'h', 'i'});
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::optional<std::string> body;  // exact when given
  };
  auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // Full-size requests return the file's own bytes, so even three arbitrary bytes named .avif are
  // served, as application/octet-stream. Thumbnails have to be decoded, so text named .jpg is a
  // 400. An empty path is refused with or without a query.
  const Case cases[] = {
      {uri_of(jpg, "?mtime=5"), 200, "image/jpeg", std::nullopt},
      {uri_of(jpg, "?mtime=5&full=1"), 200, "image/jpeg", as_text(jpeg)},
      {uri_of(png, "?full=1"), 200, "image/png", as_text(test::read_bytes(png))},
      {uri_of(avif, "?full=1"), 200, "application/octet-stream", std::string("\1\2\3")},
      {uri_of(lib.path_of("gone.gif"), "?full=1"), 400, "text/plain",
       std::string("Failed to read image: No such file or directory")},
      {"image://localhost/", 400, "text/plain", std::string("Missing source path")},
      {"image://localhost/?mtime=1", 400, "text/plain", std::string("Missing source path")},
      {uri_of(text, "?mtime=1"), 400, "text/plain", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    SchemeResponse r = handle_scheme_request(lib.app(), c.uri);
    EXPECT_EQ(r.status, c.status) << text_of(r);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_TRUE(r.headers.empty());
    if (c.body) EXPECT_EQ(text_of(r), *c.body);
  }
  SchemeResponse thumb = handle_scheme_request(lib.app(), uri_of(jpg, "?mtime=5"));
  // The 64 x 48 source is enlarged to fill the box: 512 x 384.
  EXPECT_EQ(test::jpeg_size(thumb.body), std::make_pair(512, 384));
  SchemeResponse bad = handle_scheme_request(lib.app(), uri_of(text, "?mtime=1"));
  EXPECT_TRUE(text_of(bad).starts_with("JPEG header error: ")) << text_of(bad);

  // A deleted file is still served while the cache holds its entry; the command shares it.
  fs::remove(jpg);
  SchemeResponse again = handle_scheme_request(lib.app(), uri_of(jpg, "?mtime=5"));
  // Only the thumbnail outlives the file: it comes from the cache entry for time 5 made above.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, thumb.body);
  auto cmd = image_resize_to_bytes(lib.app(), jpg, "5");
  ASSERT_TRUE(cmd.ok()) << cmd.error();
  // The command returns its bytes as a JSON array of numbers. Called with the same path and time
  // it finds the same entry, although the source is gone.
  ASSERT_TRUE(cmd->is_array());
  EXPECT_EQ(cmd->get<Bytes>(), thumb.body);
}

TEST(ImageScheme, FullResolutionContentTypes) {
  // TIFF and HEIC types map to image/jpeg because a full-size request for them is answered with a
  // converted JPEG. Unknown and empty extensions, and videos, fall back to
  // application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"tif", "image/jpeg"},
      {"tiff", "image/jpeg"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"heic", "image/jpeg"},
      {"heif", "image/jpeg"},
      {"avif", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"mp4", "application/octet-stream"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(fullres_content_type(ext), type) << ext;
  // Extensions are matched exactly and in lower case, as parse_request delivers them; "MP4" is
  // therefore not recognised, and a caller with a raw file name has to lower-case it first.
  for (const char* v :
       {"mp4", "mov", "m4v", "3gp", "mkv", "avi", "wmv", "flv", "mpg", "webm", "mpeg"})
    EXPECT_TRUE(is_thumbable_video_ext(v)) << v;
  for (const char* v : {"MP4", "gif", "ts", "m2ts", ""})
    EXPECT_FALSE(is_thumbable_video_ext(v)) << v;
}

}  // namespace
}  // namespace korvo::image
