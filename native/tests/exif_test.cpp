// The EXIF reader: containers, field rules, display texts and damaged input.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>

#include "decode/heif.h"
#include "exif/exif.h"
#include "exif_fixtures.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace {

using namespace korvo::exif;
namespace fx = korvo::test::exif;
using fx::Bytes;

// The command on a path read as though every folder were granted: what these tests look at is
// the reading, not the grant.
korvo::CmdResult exif_extract(const std::string& path) {
  return korvo::exif::exif_extract(korvo::grant::Folders{{"/"}, {}, false}, path);
}
korvo::CmdResult exif_extract_many(const std::vector<std::string>& paths) {
  return korvo::exif::exif_extract_many(korvo::grant::Folders{{"/"}, {}, false}, paths);
}

// The sample photo stores 8192 x 5464 pixels turned a quarter (orientation 6).
constexpr const char* kSampleJson =
    R"({"width":5464,"height":8192,"takenAt":"2024-01-15T14:30:45","takenAtOffset":540,)"
    R"("cameraMake":"Canon","cameraModel":"Canon EOS R5","lens":"RF24-70mm F2.8 L IS USM",)"
    R"("focalLength":50.0,"aperture":2.8,"iso":400,"exposureTime":"1/250","latitude":35.675,)"
    R"("longitude":139.75})";

// The sample photo's JSON with another size: the picture's own, where its header states one.
std::string sample_json_sized(uint32_t width, uint32_t height) {
  auto j = nlohmann::ordered_json::parse(kSampleJson);
  j["width"] = width;
  j["height"] = height;
  return j.dump();
}

// The sample photo in a HEIF file whose boxes state no size: the format turns a picture by its
// own rotation, not by the EXIF orientation, so without one the stored size is the size shown.
std::string sample_json_unturned() {
  return sample_json_sized(8192, 5464);
}

constexpr const char* kAllNull =
    R"({"width":null,"height":null,"takenAt":null,"takenAtOffset":null,"cameraMake":null,)"
    R"("cameraModel":null,"lens":null,"focalLength":null,"aperture":null,"iso":null,)"
    R"("exposureTime":null,"latitude":null,"longitude":null})";

ExifData parse(const Bytes& b) {
  return parse_exif(b.data(), b.size());
}
std::string dump(const Bytes& b) {
  return to_json(parse(b)).dump();
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The sample photo with one directory's entry replaced (or removed when `e` is empty).
fx::TiffSpec with_entry(fx::TiffSpec s, Dir dir, uint16_t tag, std::optional<fx::Entry> e) {
  fx::Ifd* ifd = dir == Dir::Primary ? &s.ifd0 : dir == Dir::Exif ? &*s.exif : &*s.gps;
  auto& entries = ifd->entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [tag](const fx::Entry& x) { return x.tag == tag; }),
                entries.end());
  if (e) entries.push_back(*e);
  return s;
}

Bytes sample_tiff() {
  return fx::tiff(fx::sample_photo());
}

// A real JPEG from the JPEG encoder, with an EXIF segment placed after its start marker.
Bytes encoded_jpeg_with_exif(const Bytes& tiff_block) {
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> pixels(32 * 24, 128);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, pixels.data(), 32, 0, 24, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 90, 0);
  tjDestroy(tj);
  if (rc != 0) return {};
  Bytes exif = text_bytes(std::string_view("Exif\0\0", 6));
  fx::append(exif, tiff_block);
  Bytes out(jpeg, jpeg + 2);
  fx::append(out, fx::jpeg_segment(0xE1, exif));
  out.insert(out.end(), jpeg + 2, jpeg + size);
  tjFree(jpeg);
  return out;
}

heif_error write_to_vector(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  out->insert(out->end(), static_cast<const uint8_t*>(data),
              static_cast<const uint8_t*>(data) + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A real 64 x 32 HEIC picture written by the HEIF library, with the TIFF block as its Exif item
// and `rotation` as the container's own.
std::optional<Bytes> encoded_heic_with_exif(const Bytes& tiff_block,
                                            heif_orientation rotation = heif_orientation_normal) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code !=
      heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_image* image = nullptr;
  heif_image_create(64, 32, heif_colorspace_YCbCr, heif_chroma_420, &image);
  const std::pair<heif_channel, int> planes[] = {
      {heif_channel_Y, 64}, {heif_channel_Cb, 32}, {heif_channel_Cr, 32}};
  for (auto [channel, w] : planes) {
    const int h = w / 2;
    heif_image_add_plane(image, channel, w, h, 8);
    int stride = 0;
    uint8_t* p = heif_image_get_plane(image, channel, &stride);
    for (int y = 0; y < h; ++y) std::fill(p + y * stride, p + y * stride + w, uint8_t(y * 3));
  }
  heif_image_handle* handle = nullptr;
  std::optional<Bytes> out;
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = rotation;
  const bool encoded =
      heif_context_encode_image(ctx, image, encoder, options, &handle).code == heif_error_Ok;
  heif_encoding_options_free(options);
  if (encoded) {
    Bytes exif = text_bytes(std::string_view("Exif\0\0", 6));
    fx::append(exif, tiff_block);
    heif_context_add_exif_metadata(ctx, handle, exif.data(), int(exif.size()));
    heif_writer writer{1, write_to_vector};
    Bytes file;
    if (heif_context_write(ctx, &writer, &file).code == heif_error_Ok) out = std::move(file);
    heif_image_handle_release(handle);
  }
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

// The six-byte identifier many WebP writers put before the TIFF block.
Bytes exif_prefixed(const Bytes& tiff_block) {
  Bytes b = text_bytes(std::string_view("Exif\0\0", 6));
  fx::append(b, tiff_block);
  return b;
}

// --- containers --------------------------------------------------------------------------------

TEST(ExifContainers, TheSamplePhotoGivesTheSameJsonFromEveryContainer) {
  const Bytes le = fx::tiff(fx::sample_photo(true));
  const Bytes be = fx::tiff(fx::sample_photo(false));
  // The size is the picture's own where its header states one, turned by orientation 6: the
  // TIFF's first directory (160 x 120), the encoded JPEG's frame (32 x 24), the 1 x 1 PNG and
  // WebP; the tags where it states none (the JPEG without a frame, the HEIF without an extent).
  struct Case {
    const char* name;
    Bytes bytes;
    std::string json;
  } cases[] = {
      {"TIFF little-endian", le, sample_json_sized(120, 160)},
      {"TIFF big-endian", be, sample_json_sized(120, 160)},
      {"JPEG", fx::jpeg(le), kSampleJson},
      {"JPEG big-endian block", fx::jpeg(be), kSampleJson},
      {"encoded JPEG", encoded_jpeg_with_exif(be), sample_json_sized(24, 32)},
      {"PNG", fx::png(le), sample_json_sized(1, 1)},
      {"WebP", fx::webp(le), sample_json_sized(1, 1)},
      {"WebP, block after the JPEG-style identifier", fx::webp(exif_prefixed(le)),
       sample_json_sized(1, 1)},
      {"HEIF", fx::heif(be), sample_json_unturned()},
      {"HEIF, item in idat", fx::heif(le, {.in_idat = true}), sample_json_unturned()},
      {"HEIF, item in two extents", fx::heif(le, {.split_at = 40}), sample_json_unturned()},
      {"HEIF, version 3 item infos", fx::heif(le, {.infe_version = 3}), sample_json_unturned()},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(c.bytes), c.json) << c.name;
}

TEST(ExifContainers, ReadsTheExifItemOfARealHeicPicture) {
  auto heic = encoded_heic_with_exif(sample_tiff());
  if (!heic) GTEST_SKIP() << "no HEVC encoder in the HEIF library";
  EXPECT_EQ(dump(*heic), sample_json_sized(64, 32));
  EXPECT_EQ(read_orientation(heic->data(), heic->size()), 6u);
}

TEST(ExifContainers, AHeifIsTurnedByItsOwnRotationNotByTheExifOrientation) {
  const Bytes upright = fx::tiff(with_entry(fx::sample_photo(), Dir::Primary, 274, std::nullopt));
  struct Case {
    heif_orientation rotation;
    bool exif_turned;  // orientation 6 in the EXIF block, else none
    bool shown_turned;
  } cases[] = {
      {heif_orientation_normal, true, false},       {heif_orientation_rotate_90_cw, true, true},
      {heif_orientation_rotate_90_cw, false, true}, {heif_orientation_rotate_270_cw, false, true},
      {heif_orientation_rotate_180, true, false},
  };
  for (const Case& c : cases) {
    auto heic = encoded_heic_with_exif(c.exif_turned ? sample_tiff() : upright, c.rotation);
    if (!heic) GTEST_SKIP() << "no HEVC encoder in the HEIF library";
    // The picture's own 64 x 32, turned by the container.
    auto d = parse(*heic);
    EXPECT_EQ(d.width, c.shown_turned ? 32u : 64u) << int(c.rotation) << c.exif_turned;
    EXPECT_EQ(d.height, c.shown_turned ? 64u : 32u) << int(c.rotation) << c.exif_turned;
    // Without extents (and with the grid the encoder writes renamed) the boxes state no size:
    // the tags, turned by the container alike.
    for (std::string_view name : {"ispe", "grid"}) {
      for (auto at = heic->begin();
           (at = std::search(at, heic->end(), name.begin(), name.end())) != heic->end();)
        *at = 'x';
    }
    d = parse(*heic);
    EXPECT_EQ(d.width, c.shown_turned ? 5464u : 8192u) << int(c.rotation) << c.exif_turned;
    EXPECT_EQ(d.height, c.shown_turned ? 8192u : 5464u) << int(c.rotation) << c.exif_turned;
  }
}

TEST(ExifContainers, FilesNotCarryingExifGiveEveryKeyNull) {
  const Bytes jpeg_without_exif = [] {
    Bytes b = fx::jpeg(sample_tiff());
    // Rename the EXIF segment's identifier so it is just another APP1.
    auto it = std::search(b.begin(), b.end(), std::begin("Exif"), std::end("Exif") - 1);
    *it = 'X';
    return b;
  }();
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"text file", text_bytes("hello, this is not a picture\n")},
      {"JPEG without EXIF segment", jpeg_without_exif},
      {"MP4-like ftyp", fx::box("ftyp", text_bytes("isom\0\0\0\0isomavc1"))},
      {"BigTIFF header", text_bytes(std::string_view("II+\0\x08\0\0\0", 8))},
      {"lone JPEG start marker", Bytes{0xFF, 0xD8}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(dump(bytes), kAllNull) << name;
  }
}

TEST(ExifContainers, EveryTruncationOfAJpegBeforeItsExifSegmentEndsGivesAllNull) {
  const Bytes full = fx::jpeg(sample_tiff());
  auto at = std::search(full.begin(), full.end(), std::begin("Exif"), std::end("Exif") - 1);
  const size_t length_at = size_t(at - full.begin()) - 2;
  const size_t segment_end = length_at + (size_t(full[length_at]) << 8 | full[length_at + 1]);
  for (size_t n = 0; n < segment_end; ++n) {
    Bytes cut(full.begin(), full.begin() + long(n));
    ASSERT_EQ(dump(cut), kAllNull) << "cut at " << n;
  }
  EXPECT_EQ(dump(Bytes(full.begin(), full.begin() + long(segment_end))), kSampleJson);
}

TEST(ExifContainers, TruncatedOrDamagedContainersNeverCrash) {
  const Bytes tiff_block = sample_tiff();
  const Bytes containers[] = {fx::png(tiff_block), fx::webp(tiff_block), fx::heif(tiff_block),
                              fx::heif(tiff_block, {.in_idat = true}), tiff_block};
  for (const Bytes& c : containers) {
    for (size_t n = 0; n <= c.size(); ++n) {
      (void)parse(Bytes(c.begin(), c.begin() + long(n)));
    }
    // Flip each byte in turn: damage anywhere gives some result, never a crash.
    for (size_t i = 0; i < c.size(); ++i) {
      Bytes damaged = c;
      damaged[i] ^= 0xFF;
      (void)parse(damaged);
    }
  }
}

TEST(ExifContainers, DamagedHeifItemsGiveAllNull) {
  const Bytes good = fx::heif(sample_tiff());
  auto find = [](const Bytes& b, std::string_view s) {
    return size_t(std::search(b.begin(), b.end(), s.begin(), s.end()) - b.begin());
  };
  {  // the item's leading offset points past its end
    Bytes b = good;
    size_t exif = find(b, std::string_view("Exif\0\0", 6));
    b[exif - 4] = 0x7F;
    EXPECT_EQ(dump(b), kAllNull);
  }
  {  // the Exif item's extent runs past the end of the file
    Bytes b = good;
    b.resize(b.size() - 10);
    EXPECT_EQ(dump(b), kAllNull);
  }
  {  // no item is of type Exif
    Bytes b = good;
    size_t type = find(b, "Exif");  // the first "Exif" is the item type in iinf
    b[type] = 'e';
    EXPECT_EQ(dump(b), kAllNull);
  }
}

// --- the TIFF structure --------------------------------------------------------------------

TEST(ExifStructure, DamagedDirectoriesGiveAllNull) {
  auto patched = [](std::function<void(Bytes&)> change) {
    Bytes b = sample_tiff();
    change(b);
    return b;
  };
  auto exif_pointer_slot = [](const Bytes& b) {
    // IFD0 is at 8; find the 34665 entry (little-endian 0x69 0x87).
    uint16_t count = uint16_t(b[8] | b[9] << 8);
    for (size_t i = 0; i < count; ++i) {
      size_t e = 10 + i * 12;
      if (b[e] == 0x69 && b[e + 1] == 0x87) return e + 8;
    }
    return size_t(0);
  };
  auto set32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"unknown byte order", patched([](Bytes& b) { b[1] = 'M'; })},
      {"wrong magic number", patched([](Bytes& b) { b[2] = 43; })},
      {"IFD0 past the end", patched([&](Bytes& b) { set32(b, 4, uint32_t(b.size())); })},
      {"IFD0 entries past the end", patched([](Bytes& b) {
         b[8] = 0xFF;
         b[9] = 0x7F;
       })},
      {"Exif directory past the end",
       patched([&](Bytes& b) { set32(b, exif_pointer_slot(b), 0xFFFFFFF0u); })},
      {"Exif directory is IFD0 again",
       patched([&](Bytes& b) { set32(b, exif_pointer_slot(b), 8); })},
      {"GPS directory is the Exif directory", patched([&](Bytes& b) {
         size_t exif = exif_pointer_slot(b);
         set32(b, exif + 12, uint32_t(b[exif] | b[exif + 1] << 8 | b[exif + 2] << 16));
       })},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(dump(bytes), kAllNull) << name;
  }
}

TEST(ExifStructure, AnUnusableFieldLosesOnlyItsOwnKey) {
  fx::Entry past_end = fx::ascii(271, "Canon but far away");
  past_end.offset_override = 0x00FFFFFF;
  fx::Entry huge = fx::ascii(271, "Canon");
  huge.count = 0xFFFFFFFFu;
  huge.offset_override = 8;
  fx::Entry unknown_type = fx::ascii(271, "Canon");
  unknown_type.type = 99;
  for (const fx::Entry& make : {past_end, huge, unknown_type}) {
    auto d = parse(fx::tiff(with_entry(fx::sample_photo(), Dir::Primary, 271, make)));
    EXPECT_FALSE(d.camera_make.has_value());
    EXPECT_EQ(d.camera_model, "Canon EOS R5");
    EXPECT_EQ(d.taken_at, "2024-01-15T14:30:45");
    EXPECT_EQ(d.latitude, 35.675);
  }
}

TEST(ExifStructure, TheThumbnailDirectoryIsNeverRead) {
  fx::TiffSpec s;
  s.ifd0.entries = {fx::ascii(271, "Canon")};
  s.ifd1 = fx::Ifd{{fx::long_(256, 160), fx::long_(257, 120), fx::short_(274, 8),
                    fx::ascii(272, "Thumbnail model")}};
  Bytes b = fx::tiff(s);
  auto d = parse(b);
  EXPECT_EQ(d.camera_make, "Canon");
  EXPECT_FALSE(d.width || d.height || d.camera_model);
  EXPECT_FALSE(read_orientation(b.data(), b.size()).has_value());
}

// --- field rules ---------------------------------------------------------------------------

TEST(ExifFields, GpsReferencesSetTheSign) {
  struct Case {
    const char* lat_ref;
    const char* lon_ref;
    double lat, lon;
  };
  const Case cases[] = {
      {"N", "E", 35.675, 139.75},
      {"S", "W", -35.675, -139.75},
      {"s", "w", 35.675, 139.75},
      {"S ", " W", -35.675, -139.75},
      // Quotes inside the value are escaped in the display text, so they do not trim away.
      {"\"S\"", "W", 35.675, -139.75},
      {"SW", "Z", 35.675, 139.75},
  };
  for (const Case& c : cases) {
    auto d = parse(fx::tiff(fx::sample_photo(true, c.lat_ref, c.lon_ref)));
    EXPECT_EQ(d.latitude, c.lat) << c.lat_ref;
    EXPECT_EQ(d.longitude, c.lon) << c.lon_ref;
  }
  auto no_refs = with_entry(with_entry(fx::sample_photo(), Dir::Gps, 1, std::nullopt), Dir::Gps, 3,
                            std::nullopt);
  auto d = parse(fx::tiff(no_refs));
  EXPECT_EQ(d.latitude, 35.675);
  EXPECT_EQ(d.longitude, 139.75);
}

TEST(ExifFields, GpsCoordinatesNeedThreeUsableRationals) {
  auto lat = [](fx::Entry e) {
    return parse(fx::tiff(with_entry(fx::sample_photo(), Dir::Gps, 2, e))).latitude;
  };
  EXPECT_FALSE(lat(fx::rational(2, {{35, 1}, {40, 1}})));
  EXPECT_FALSE(lat(fx::numbers(2, 3, {35, 40, 30})));
  EXPECT_EQ(lat(fx::numbers(2, 10, {35, 1, 40, 1, 30, 1})), 35.675);
  auto zero_denominator = to_json(parse(fx::tiff(
      with_entry(fx::sample_photo(), Dir::Gps, 2, fx::rational(2, {{35, 0}, {40, 1}, {30, 1}})))));
  EXPECT_TRUE(zero_denominator["latitude"].is_null());
  EXPECT_EQ(zero_denominator["longitude"], 139.75);
}

// Signed fractions give the coordinate's magnitude and the reference its sign; a value beyond
// the poles or the antimeridian is no position at all.
TEST(ExifFields, GpsCoordinatesAreTheMagnitudeSignedByTheReferenceAndNeverOutOfRange) {
  const uint64_t minus = uint64_t(1) << 32;  // -n as a 32-bit pattern is minus - n
  struct Case {
    const char* name;
    uint16_t tag, type;
    std::vector<uint64_t> parts;
    const char* ref;
    std::optional<double> degrees;
  };
  const Case cases[] = {
      {"negative degrees, S", 2, 10, {minus - 35, 1, 40, 1, 30, 1}, "S", -34.325},
      {"every part negative, N", 2, 10, {minus - 35, 1, minus - 40, 1, minus - 30, 1}, "N", 35.675},
      {"-1/1 is one degree", 2, 10, {minus - 1, 1, 0, 1, 0, 1}, "N", 1.0},
      {"unsigned beyond the pole", 2, 5, {minus - 35, 1, 40, 1, 30, 1}, "S", std::nullopt},
      {"the pole itself", 2, 5, {90, 1, 0, 1, 0, 1}, "S", -90.0},
      {"just past the pole", 2, 5, {90, 1, 0, 1, 1, 1}, "N", std::nullopt},
      {"signed beyond the pole", 2, 10, {95, 1, 0, 1, 0, 1}, "S", std::nullopt},
      {"the antimeridian", 4, 5, {180, 1, 0, 1, 0, 1}, "W", -180.0},
      {"past the antimeridian", 4, 5, {180, 1, 1, 1, 0, 1}, "E", std::nullopt},
  };
  for (const Case& c : cases) {
    const bool latitude = c.tag == 2;
    fx::TiffSpec s =
        with_entry(fx::sample_photo(true, latitude ? c.ref : "N", latitude ? "E" : c.ref), Dir::Gps,
                   c.tag, fx::numbers(c.tag, c.type, c.parts));
    // Through the command, as a JPEG file: what the library stores.
    korvo::test::TempDir dir;
    const auto path = dir.path() / "gps.jpg";
    write_file(path, fx::jpeg(fx::tiff(s)));
    korvo::CmdResult r = exif_extract(path.string());
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& got = r.value()[latitude ? "latitude" : "longitude"];
    if (!c.degrees) {
      EXPECT_TRUE(got.is_null()) << c.name << ": " << got.dump();
      continue;
    }
    ASSERT_TRUE(got.is_number()) << c.name;
    EXPECT_NEAR(got.get<double>(), *c.degrees, 1e-9) << c.name;
  }
}

TEST(ExifFields, ExposureFocalLengthAndApertureComeFromUnsignedRationals) {
  auto exif = [](std::vector<fx::Entry> entries) {
    fx::TiffSpec s;
    s.exif = fx::Ifd{std::move(entries)};
    return to_json(parse(fx::tiff(s)));
  };
  const std::pair<std::pair<uint32_t, uint32_t>, const char*> exposures[] = {
      {{2, 1}, "2"}, {{10, 2500}, "10/2500"}, {{1, 0}, "1/0"}, {{0, 1}, "0"}, {{1, 250}, "1/250"}};
  for (const auto& [value, text] : exposures) {
    EXPECT_EQ(exif({fx::rational(33434, {value})})["exposureTime"], text);
  }
  EXPECT_TRUE(exif({fx::srational(33434, 1, 250)})["exposureTime"].is_null());

  auto j = exif({fx::rational(37386, {{50, 0}}), fx::rational(33437, {{0, 0}})});
  EXPECT_TRUE(j["focalLength"].is_null());
  EXPECT_TRUE(j["aperture"].is_null());
  j = exif({fx::rational(37386, {{35, 2}, {99, 1}}), fx::srational(33437, 28, 10)});
  EXPECT_EQ(j["focalLength"], 17.5);
  EXPECT_TRUE(j["aperture"].is_null());
  fx::Entry empty = fx::rational(37386, {});
  EXPECT_TRUE(exif({empty})["focalLength"].is_null());
}

TEST(ExifFields, IntegersComeOnlyFromByteShortOrLong) {
  auto size_of = [](std::vector<fx::Entry> ifd0, std::vector<fx::Entry> exif) {
    fx::TiffSpec s;
    s.ifd0.entries = std::move(ifd0);
    s.exif = fx::Ifd{std::move(exif)};
    auto d = parse(fx::tiff(s));
    return std::make_pair(d.width, d.iso);
  };
  using P = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;
  EXPECT_EQ(size_of({fx::short_(256, 100)}, {fx::long_(40962, 4000)}), P(4000, std::nullopt));
  EXPECT_EQ(size_of({fx::short_(256, 100)}, {fx::short_(40962, 300)}), P(300, std::nullopt));
  EXPECT_EQ(size_of({fx::short_(256, 100)}, {fx::byte_(40962, 7)}), P(7, std::nullopt));
  EXPECT_EQ(size_of({fx::short_(256, 100)}, {fx::rational(40962, {{4000, 1}})}),
            P(100, std::nullopt));
  EXPECT_EQ(size_of({fx::short_(256, 100)}, {fx::numbers(40962, 4, {})}), P(100, std::nullopt));
  EXPECT_EQ(size_of({fx::long_(256, 4294967295u)}, {}), P(4294967295u, std::nullopt));
  EXPECT_EQ(size_of({}, {fx::numbers(34855, 3, {200, 400})}), P(std::nullopt, 200));
  EXPECT_EQ(size_of({}, {fx::rational(34855, {{400, 1}})}), P(std::nullopt, std::nullopt));
}

TEST(ExifFields, CaptureDateFallsBackWhenAbsentOrBlank) {
  struct Case {
    const char* name;
    std::optional<fx::Entry> original;
    std::optional<fx::Entry> plain;
    std::optional<std::string> expected;
  };
  const fx::Entry plain = fx::ascii(306, "2020:02:02 02:02:02");
  const Case cases[] = {
      {"original wins", fx::ascii(36867, "2024:01:15 14:30:45"), plain, "2024-01-15T14:30:45"},
      {"no original", std::nullopt, plain, "2020-02-02T02:02:02"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"not a date to the reader", fx::ascii(36867, "2024:01:15T14:30:45"), plain,
       "2024-01-15T14:30:45"},
      {"leading blank", fx::ascii(36867, " 2024:01:15 14:30:45"), plain, "2024-01-15T14:30:45"},
      {"sub-seconds dropped", fx::ascii(36867, "2024:01:15 14:30:45.123"), plain,
       "2024-01-15T14:30:45"},
      {"blanks", fx::ascii(36867, "                   "), plain, "2020-02-02T02:02:02"},
      {"blanks with separators", fx::ascii(36867, "    :  :     :  :  "), plain,
       "2020-02-02T02:02:02"},
      {"zero bytes",
       fx::ascii_raw(36867, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)),
       plain, "2020-02-02T02:02:02"},
      {"empty", fx::ascii(36867, ""), plain, "2020-02-02T02:02:02"},
      {"both blank", fx::ascii(36867, "                   "), fx::ascii(306, "    :  :     :  :  "),
       std::nullopt},
      {"short text passed on", fx::ascii(36867, "garbage"), plain, "garbage"},
  };
  for (const Case& c : cases) {
    fx::TiffSpec s;
    if (c.plain) s.ifd0.entries.push_back(*c.plain);
    s.exif = fx::Ifd{};
    if (c.original) s.exif->entries.push_back(*c.original);
    EXPECT_EQ(parse(fx::tiff(s)).taken_at, c.expected) << c.name;
  }
}

TEST(ExifFields, OffsetsFallBackOnlyWhenTheOriginalIsAbsent) {
  auto offset = [](std::vector<fx::Entry> exif) {
    fx::TiffSpec s;
    s.ifd0.entries = {fx::ascii(271, "Canon")};
    s.exif = fx::Ifd{std::move(exif)};
    return parse(fx::tiff(s));
  };
  EXPECT_EQ(offset({fx::ascii(36881, "+09:00"), fx::ascii(36880, "+01:00")}).taken_at_offset, 540);
  EXPECT_EQ(offset({fx::ascii(36880, "-07:00")}).taken_at_offset, -420);
  auto bad = offset({fx::ascii(36881, "+0900"), fx::ascii(36880, "+01:00")});
  EXPECT_FALSE(bad.taken_at_offset.has_value());
  EXPECT_EQ(bad.camera_make, "Canon");
}

TEST(ExifFields, TextsFollowTheDisplayRules) {
  struct Case {
    const char* name;
    fx::Entry make;
    std::string expected;
  };
  const Case cases[] = {
      {"trailing blanks trimmed", fx::ascii(271, "Canon   "), "Canon"},
      {"leading blanks trimmed", fx::ascii(271, "  Canon"), "Canon"},
      {"byte above 0x7E", fx::ascii(271, "Caf\xe9"), "Caf\\xe9"},
      {"control byte", fx::ascii(271, "Canon\t"), "Canon\\x09"},
      {"quotes and backslashes escaped", fx::ascii(271, "a\\b \"c\" d"), "a\\\\b \\\"c\\\" d"},
      {"two strings", fx::ascii_raw(271, std::string_view("A\0B\0", 4)), "A\", \"B"},
      {"zero padding adds no strings", fx::ascii_raw(271, std::string_view("Canon\0\0\0\0", 9)),
       "Canon"},
      {"no terminating zero", fx::ascii_raw(271, "Canon"), "Canon"},
      {"undefined bytes", fx::undefined(271, std::string_view("Nikon\0", 6)), "Nikon"},
      {"numbers", fx::numbers(271, 3, {42, 7}), "42, 7"},
      {"only padding", fx::ascii_raw(271, std::string_view("\0\0\0\0", 4)), ""},
  };
  for (const Case& c : cases) {
    fx::TiffSpec s;
    s.ifd0.entries = {c.make};
    EXPECT_EQ(parse(fx::tiff(s)).camera_make, c.expected) << c.name;
  }

  fx::TiffSpec s;
  s.exif = fx::Ifd{{fx::ascii(42036, "RF 50mm F1.8   ")}};
  EXPECT_EQ(parse(fx::tiff(s)).lens, "RF 50mm F1.8   ");
}

TEST(ExifFields, DisplayTextsOfDatesAndReferences) {
  fx::TiffSpec s;
  s.ifd0.entries = {fx::ascii(306, "    :  :     :  :  ")};
  s.exif = fx::Ifd{{fx::ascii(36867, "2024:01:15 14:30:45 and more")}};
  s.gps = fx::Ifd{{fx::ascii(1, "N"), fx::ascii(3, "west")}};
  Bytes b = fx::tiff(s);
  MemoryReader in(b.data(), b.size());
  auto block = read_exif_block(in);
  ASSERT_TRUE(block);
  EXPECT_EQ(get_string(*block, 306, Dir::Primary), "unknown");
  EXPECT_EQ(get_string(*block, 36867, Dir::Exif), "2024-01-15 14:30:45");
  EXPECT_EQ(get_string(*block, 1, Dir::Gps), "N");
  EXPECT_EQ(get_string(*block, 3, Dir::Gps), "west");
  EXPECT_FALSE(get_string(*block, 271, Dir::Primary));
}

TEST(ExifHelpers, ParseOffsetToMinutes) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"+09:00", 540},
      {"-07:00", -420},
      {"+05:45", 345},
      {"+0530", std::nullopt},
      {"+9:00", std::nullopt},
      {"+0900", std::nullopt},
      {"", std::nullopt},
      {"  +09:00  ", 540},
      {"\"+09:00\"", 540},
      {" \"+01:00\" ", 60},
      {"\" +01:00\"", std::nullopt},  // quotes go after blanks, so the blank stays
      {"+-5:00", -300},
      {"+05:45:00", 345},
      {"+09-30", 570},
      {"09:00:0", std::nullopt},
      {"+ab:00", std::nullopt},
      {"+09:x0", std::nullopt},
      {"\xc2\xb1"
       "09:00",
       std::nullopt},
  };
  for (const auto& [text, minutes] : cases) {
    EXPECT_EQ(parse_offset_to_minutes(text), minutes) << text;
  }
}

TEST(ExifHelpers, NormalizeExifDatetime) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-15 14:30:45", "2024-01-15T14:30:45"},
      {"2024:01:15T14:30:45", "2024-01-15T14:30:45"},
      {"\" 2024:01:15 14:30:45 \"", "2024-01-15T14:30:45"},
      {"2024:01:15X14:30:45Z", "2024-01-15T14:30:45"},
      {"  short ", "short"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_exif_datetime(text), expected) << text;
  }
}

// --- commands and files ----------------------------------------------------------------------

TEST(ExifCommands, ExtractFromFileMatchesExtractFromBytes) {
  korvo::test::TempDir dir;
  // Large padding before the EXIF block moves it past the reader's buffer.
  fx::TiffSpec padded = fx::sample_photo();
  padded.ifd0.entries.push_back(fx::undefined(700, std::string(20000, 'x')));
  Bytes padded_tiff = fx::tiff(padded);
  const Bytes containers[] = {fx::jpeg(sample_tiff()), fx::png(sample_tiff()),
                              fx::heif(sample_tiff(), {.split_at = 100}), padded_tiff};
  int n = 0;
  for (const Bytes& c : containers) {
    auto path = dir.path() / ("photo" + std::to_string(n++));
    write_file(path, c);
    auto from_file = exif_extract(path.string());
    auto from_bytes = exif_extract_bytes(c);
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    ASSERT_TRUE(from_bytes.ok());
    // The PNG's header and the TIFF's first directory state their pictures' sizes.
    const std::string want[] = {kSampleJson, sample_json_sized(1, 1), sample_json_unturned(),
                                sample_json_sized(120, 160)};
    EXPECT_EQ(*from_file, nlohmann::ordered_json::parse(want[n - 1]));
    EXPECT_EQ(*from_bytes, nlohmann::ordered_json::parse(want[n - 1]));
  }
}

TEST(ExifCommands, FileReadsAcrossTheBufferEdges) {
  // A PNG whose image data is far larger than the read buffer, with eXIf at the end.
  Bytes png = fx::png(std::nullopt);
  Bytes big_idat(200 * 1024, 0x55);
  Bytes with_big;
  with_big.insert(with_big.end(), png.begin(), png.begin() + 33);  // signature + IHDR
  fx::append(with_big, fx::png_chunk("IDAT", big_idat));
  fx::append(with_big, fx::png_chunk("eXIf", sample_tiff()));
  fx::append(with_big, fx::png_chunk("IEND", {}));
  korvo::test::TempDir dir;
  auto path = dir.path() / "big.png";
  write_file(path, with_big);
  auto result = exif_extract(path.string());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, nlohmann::ordered_json::parse(sample_json_sized(1, 1)));
}

TEST(ExifCommands, UnreadablePathsAndSpecialFiles) {
  korvo::test::TempDir dir;
  auto missing = exif_extract((dir.path() / "missing.jpg").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory");

  // A folder and a FIFO without a writer read as no EXIF data; neither may block.
  auto folder = exif_extract(dir.path().string());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, nlohmann::ordered_json::parse(kAllNull));
  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = exif_extract(fifo.string());
  ASSERT_TRUE(from_fifo.ok());
  EXPECT_EQ(*from_fifo, nlohmann::ordered_json::parse(kAllNull));

  EXPECT_EQ(exif_extract_bytes({}).value(), nlohmann::ordered_json::parse(kAllNull));
}

TEST(ExifCommands, ManyAnswersForEachPathWhatOneCallAnswers) {
  korvo::test::TempDir dir;
  const auto at = [&dir](const char* name) { return (dir.path() / name).string(); };
  write_file(at("photo.jpg"), fx::jpeg(sample_tiff()));
  write_file(at("photo.png"), fx::png(sample_tiff()));
  write_file(at("bare.png"), fx::png(std::nullopt));
  write_file(at("notes.txt"), text_bytes("not a picture"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(at("folder"));
  const std::vector<std::string> kinds = {at("photo.jpg"), at("photo.png"),   at("bare.png"),
                                          at("notes.txt"), at("missing.jpg"), at("pipe"),
                                          at("folder")};
  // More paths than are read at once, each kind several times and in turn, so the answers'
  // order is that of the paths and not that of the reads.
  std::vector<std::string> paths;
  for (int round = 0; round < 5; ++round) paths.insert(paths.end(), kinds.begin(), kinds.end());

  korvo::test::grant_folders(dir.path() / "data", {dir.path().string()});
  korvo::test::IpcClient ipc(dir.path() / "data");
  const int many = ipc.send("exif_extract_many", {{"paths", paths}});
  ASSERT_TRUE(ipc.wait(many)["ok"].get<bool>()) << ipc.wait(many);
  const nlohmann::ordered_json members = ipc.ordered(many)["value"];
  ASSERT_EQ(members.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const int one = ipc.send("exif_extract", {{"path", paths[i]}});
    ipc.wait(one);
    nlohmann::ordered_json alone = ipc.ordered(one);
    alone.erase("id");
    // The same members in the same order: the reply of the single call, less its id.
    EXPECT_EQ(members[i].dump(), alone.dump()) << paths[i];
  }
  EXPECT_EQ(members[4]["error"], "Failed to open file: No such file or directory");

  struct Refused {
    nlohmann::json args;
    std::string error;
  };
  const Refused refused[] = {
      {{{"paths", {at("photo.jpg"), std::string("a\0b", 3)}}},
       "invalid args `paths` for command `exif_extract_many`: invalid value: string \"a\\u0000b\", "
       "expected a path without NUL characters"},
      {{{"paths", at("photo.jpg")}},
       "invalid args `paths` for command `exif_extract_many`: invalid type: string \"" +
           at("photo.jpg") + "\", expected a sequence"},
  };
  for (const Refused& r : refused) {
    nlohmann::json reply = ipc.call("exif_extract_many", r.args);
    ASSERT_FALSE(reply["ok"].get<bool>()) << reply;
    EXPECT_EQ(reply["error"], r.error);
  }
  EXPECT_EQ(ipc.call("exif_extract_many", {{"paths", nlohmann::json::array()}})["value"],
            nlohmann::json::array());
  const std::vector<std::string> too_many(kManyPathsMax + 1, at("photo.jpg"));
  nlohmann::json over = ipc.call("exif_extract_many", {{"paths", too_many}});
  ASSERT_FALSE(over["ok"].get<bool>());
  EXPECT_EQ(over["error"], "exif_extract_many takes at most 10000 paths, not 10001");
}

TEST(ExifOrientation, ReadsTheFirstUnsignedValueOfThePrimaryImage) {
  Bytes jpeg = fx::jpeg(sample_tiff());
  EXPECT_EQ(read_orientation(jpeg.data(), jpeg.size()), 6u);
  auto with = [](std::optional<fx::Entry> e) {
    Bytes b = fx::webp(fx::tiff(with_entry(fx::sample_photo(), Dir::Primary, 274, e)));
    return read_orientation(b.data(), b.size());
  };
  EXPECT_EQ(with(fx::long_(274, 3)), 3u);
  EXPECT_EQ(with(std::nullopt), std::nullopt);
  EXPECT_EQ(with(fx::rational(274, {{6, 1}})), std::nullopt);
  Bytes text = text_bytes("not a picture");
  EXPECT_EQ(read_orientation(text.data(), text.size()), std::nullopt);

  korvo::test::TempDir dir;
  write_file(dir.path() / "a.jpg", jpeg);
  EXPECT_EQ(read_orientation_file((dir.path() / "a.jpg").string()), 6u);
  EXPECT_EQ(read_orientation_file((dir.path() / "none.jpg").string()), std::nullopt);
}

TEST(ExifFields, WidthAndHeightAreTheDimensionsAsShown) {
  // Orientations 5 to 8 turn the stored picture a quarter: its shown width is the stored height.
  for (uint32_t o = 0; o <= 9; ++o) {
    auto d = parse(fx::jpeg(
        fx::tiff(with_entry(fx::sample_photo(), Dir::Primary, 274, fx::short_(274, uint16_t(o))))));
    const bool turned = o >= 5 && o <= 8;
    EXPECT_EQ(d.width, turned ? 5464u : 8192u) << o;
    EXPECT_EQ(d.height, turned ? 8192u : 5464u) << o;
  }
  // Only one side known: it moves to the other key.
  fx::TiffSpec s;
  s.ifd0.entries = {fx::long_(256, 4000), fx::short_(274, 8)};
  auto d = parse(fx::tiff(s));
  EXPECT_EQ(d.width, std::nullopt);
  EXPECT_EQ(d.height, 4000u);
}

// A real phone's JPEG (a Pixel 6's, from the test pictures) with its GPS coordinates stored as
// signed fractions, as some phones write them: the position exiftool reads from the same file.
TEST(ExifCommands, GpsStoredAsSignedFractionsOfARealPhoneJpeg) {
  const std::filesystem::path source = korvo::test::test_images_dir() / "pillow/ultrahdr.jpg";
  ASSERT_TRUE(std::filesystem::exists(source)) << "run scripts/setup";
  std::ifstream in(source, std::ios::binary);
  Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (uint8_t t : {2, 4}) {  // GPSLatitude, GPSLongitude: RATIONAL x 3 (little-endian entry)
    const uint8_t entry[] = {t, 0, 5, 0, 3, 0, 0, 0};
    auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(entry), std::end(entry));
    ASSERT_NE(at, jpeg.end()) << int(t);
    at[2] = 10;  // SRATIONAL
  }
  korvo::test::TempDir dir;
  write_file(dir.path() / "signed-gps.jpg", jpeg);
  korvo::CmdResult r = exif_extract((dir.path() / "signed-gps.jpg").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(r.value()["latitude"].get<double>(), 30.62765, 1e-9);
  EXPECT_NEAR(r.value()["longitude"].get<double>(), 119.738766666667, 1e-9);
  EXPECT_EQ(r.value()["cameraModel"], "Pixel 6");
}

// The picture's own size, from its header in every format, turned by the EXIF orientation as its
// thumbnail is: a portrait 24 x 32 picture whose tags claim a landscape 8192 x 5464.
TEST(ExifFields, WidthAndHeightComeFromThePictureItself) {
  namespace t = korvo::test;
  const auto picture = t::solid(24, 32, t::kRed);
  auto landscape_tags = [](uint16_t orientation) {
    fx::TiffSpec s =
        with_entry(fx::sample_photo(), Dir::Primary, 274, fx::short_(274, orientation));
    return fx::tiff(s);
  };
  t::PngLayout png;
  png.width = 24;
  png.height = 32;
  png.rows.assign(32, Bytes(24 * 3, 0x80));
  auto png_with = [&](std::optional<uint16_t> orientation) {
    t::PngLayout p = png;
    if (orientation) p.exif = landscape_tags(*orientation);
    return t::png_of(p);
  };
  korvo::test::TempDir dir;
  const Bytes jpeg = t::jpeg_of(picture);
  // Cut just after its frame header: the size needs no pixel data.
  static constexpr uint8_t kFrame[] = {0xFF, 0xC0};  // baseline start of frame
  auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(kFrame), std::end(kFrame));
  ASSERT_NE(sof, jpeg.end());
  const Bytes jpeg_header_only(jpeg.begin(), sof + 2 + 17);
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t width, height;
  } cases[] = {
      {"JPEG, tags for another size", t::with_app1(jpeg, landscape_tags(1)), 24, 32},
      {"JPEG, orientation 6", t::with_app1(jpeg, landscape_tags(6)), 32, 24},
      {"JPEG, orientation 8", t::with_app1(jpeg, landscape_tags(8)), 32, 24},
      {"JPEG, orientation 5", t::with_app1(jpeg, landscape_tags(5)), 32, 24},
      {"JPEG, orientation 3", t::with_app1(jpeg, landscape_tags(3)), 24, 32},
      {"JPEG without EXIF", jpeg, 24, 32},
      {"JPEG cut after its frame header", jpeg_header_only, 24, 32},
      {"JPEG with only an orientation", t::jpeg_of(picture, 6), 32, 24},
      {"PNG without EXIF", png_with(std::nullopt), 24, 32},
      {"PNG, orientation 6", png_with(6), 32, 24},
      {"lossy WebP", t::webp_of(picture), 24, 32},
      {"lossless WebP", t::webp_of(picture, std::nullopt, {.lossless = true}), 24, 32},
      {"extended WebP, orientation 6", t::webp_of(picture, landscape_tags(6)), 32, 24},
      {"GIF", t::gif_frames(24, 32, {t::kRed}), 24, 32},
      {"TIFF, its own orientation 8", t::tiff_of(picture, dir.path() / "scratch.tif", 8), 32, 24},
      {"TIFF", t::tiff_of(picture, dir.path() / "scratch.tif"), 24, 32},
  };
  for (const Case& c : cases) {
    auto d = parse(c.bytes);
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
  }
  // A header that states no size leaves the tags: a frame of height 0 (given later by the scan).
  Bytes no_height = t::with_app1(jpeg, landscape_tags(1));
  auto frame =
      std::search(no_height.begin(), no_height.end(), std::begin(kFrame), std::end(kFrame));
  ASSERT_NE(frame, no_height.end());
  frame[5] = frame[6] = 0;
  auto d = parse(no_height);
  EXPECT_EQ(d.width, 8192u);
  EXPECT_EQ(d.height, 5464u);
  // Files that are no picture, or too short for a header, state none.
  for (const Bytes& b : {text_bytes("GIF89a"), text_bytes("RIFF\x10\0\0\0WEBPVP8 "), Bytes{}}) {
    EXPECT_FALSE(parse(b).width.has_value());
  }
}

// Every HEIF of the test pictures: the size its boxes state, read without the HEIF library, is the
// size the library shows (crop and rotation applied), or none where the library opens none.
TEST(ExifCommands, HeifSizesFromTheBoxesAreTheLibrarysForEveryTestPicture) {
  const std::filesystem::path images = korvo::test::test_images_dir();
  ASSERT_TRUE(std::filesystem::exists(images / "heif")) << "run scripts/setup";
  int compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(images)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".heic" && ext != ".heif" && ext != ".avif") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto library = korvo::decode::heif_size(file);
    auto d = parse(file);
    const std::string name = entry.path().lexically_relative(images).string();
    if (!library) continue;  // a damaged file: its boxes may still state a size
    EXPECT_EQ(d.width, library->width) << name;
    EXPECT_EQ(d.height, library->height) << name;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// Real phone and camera photos nobody here made (scripts/setup fetches them): the size shown is
// what the picture's own header states (as vipsheader reads it), turned by orientations 5 to 8;
// resized or cropped copies whose tags still give the original's size.
TEST(ExifCommands, RealPhotosGiveThePictureSizeAsShown) {
  const std::filesystem::path images = korvo::test::test_images_dir();
  struct Case {
    const char* path;
    uint32_t width, height;
  } cases[] = {
      // Redmi Note 9S, orientation 6: a 10 x 10 copy whose tags say 4000 x 3000.
      {"pillow/empty_gps_ifd.jpg", 10, 10},
      {"pillow/iptc.jpg", 640, 480},                     // Nokia N70, tags 1600 x 1200
      {"pillow/flower.jpg", 480, 360},                   // Canon PowerShot S40, tags 2272 x 1704
      {"pillow/ultrahdr.jpg", 1512, 2688},               // Pixel 6, portrait
      {"heif/heif_other/empty_icc.heic", 1025, 900},     // iPhone XS, tags 4032 x 3024
      {"heif/heif_other/arrow.heic", 3024, 4032},        // iPhone 8 Plus, turned by the container
      {"heif/heif_special/200MP.heic", 12240, 16320},    // Galaxy S24 Ultra, turned likewise
      {"heif/heif_special/aux_YCbCr.heic", 4000, 1848},  // Galaxy S25 Ultra
      {"heif/heif_special/xiaomi.heic", 2592, 1944},
      {"heif/heif_special/crop_mismatch_thumbnail.heic", 64, 64},  // cropped by its aperture
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(std::filesystem::exists(images / c.path)) << c.path << ": run scripts/setup";
    korvo::CmdResult r = exif_extract((images / c.path).string());
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value()["width"], c.width) << c.path;
    EXPECT_EQ(r.value()["height"], c.height) << c.path;
  }
}

// --- reads that fail after the open ----------------------------------------------------------

// A disk or network mount that fails part way: the system's reads of one file fail with EIO from
// a byte on. Injected below the reader, in this program's own pread; every other read passes.
std::atomic<dev_t> failing_device{0};
std::atomic<ino_t> failing_inode{0};
std::atomic<uint64_t> failing_from{0};

class FailingReads {
 public:
  FailingReads(const std::filesystem::path& path, uint64_t from) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    failing_device = st.st_dev;
    failing_from = from;
    failing_inode = st.st_ino;
  }
  ~FailingReads() { failing_inode = 0; }
};

ssize_t injected_pread(int fd, void* buf, size_t n, off_t offset) {
  if (const ino_t inode = failing_inode.load(); inode != 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == inode && st.st_dev == failing_device.load() &&
        uint64_t(offset) + n > failing_from.load()) {
      errno = EIO;
      return -1;
    }
  }
  return ::syscall(SYS_pread64, fd, buf, n, offset);
}

// A photo whose picture (its size) lies beyond the reader's first 8 KiB: its EXIF block is read
// whole before the failing bytes are reached.
TEST(ExifCommands, AReadThatFailsAfterTheOpenIsAFailureAndNotAPhotoWithoutMetadata) {
  namespace t = korvo::test;
  Bytes jpeg = t::with_app1(t::jpeg_of(t::solid(24, 32, t::kRed)), sample_tiff());
  const size_t app1_end = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  const Bytes padding = fx::jpeg_segment(0xE2, Bytes(30000, 0));
  jpeg.insert(jpeg.begin() + app1_end, padding.begin(), padding.end());
  const uint8_t sof[] = {0xFF, 0xC0};
  const size_t picture =
      size_t(std::search(jpeg.begin(), jpeg.end(), std::begin(sof), std::end(sof)) - jpeg.begin());
  ASSERT_GT(picture, 8192u);
  ASSERT_LT(picture, jpeg.size());

  korvo::test::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  write_file(path, jpeg);
  const std::vector<std::string> paths = {path.string(), path.string()};
  korvo::CmdResult whole = exif_extract(path.string());
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_TRUE(whole.value()["width"].is_number()) << whole.value().dump();
  ASSERT_EQ(whole.value()["cameraModel"], "Canon EOS R5");

  for (uint64_t from : {uint64_t(0), uint64_t(picture)}) {
    FailingReads failing(path, from);
    korvo::CmdResult one = exif_extract(path.string());
    ASSERT_FALSE(one.ok()) << from << ": " << one.value().dump();
    EXPECT_EQ(one.error(), "Failed to read file: Input/output error") << from;
    korvo::CmdResult many = exif_extract_many(paths);
    ASSERT_TRUE(many.ok());
    for (const auto& member : many.value())
      EXPECT_EQ(member, nlohmann::ordered_json({{"ok", false}, {"error", one.error()}})) << from;
  }
}

}  // namespace

extern "C" ssize_t korvo_test_pread(int, void*, size_t, off_t) __asm__("pread");
extern "C" ssize_t korvo_test_pread64(int, void*, size_t, off_t) __asm__("pread64");
extern "C" ssize_t korvo_test_pread(int fd, void* buf, size_t n, off_t offset) {
  return injected_pread(fd, buf, n, offset);
}
extern "C" ssize_t korvo_test_pread64(int fd, void* buf, size_t n, off_t offset) {
  return injected_pread(fd, buf, n, offset);
}
