// Writes a folder of test photos: real JPEGs (each its own colours) with EXIF metadata (camera,
// capture time and offset, dimensions, and a GPS position on every other photo), written with
// the test fixtures' JPEG and EXIF writers. Used by the end-to-end tests and the benchmarks.
//
//   korvo-make-photos <folder> [--count N] [--prefix IMG_] [--size WxH] [--start 2024-01-15]
//                              [--gps all|none|alternate] [--make Canon] [--model "Canon EOS R5"]
//                              [--offset +01:00|none] [--format jpeg|heic]
//
// Names are <prefix><number, four digits>.jpg (.heic), numbered from 1; capture times are one
// minute apart from 10:00 on the start day. `--offset none` leaves the capture time's offset out,
// as cameras without a zone setting do. HEIC photos may be as large as a 200-megapixel phone
// camera's (16320 x 12240): their pixels go straight into the encoder's planes, and the encoder
// takes its fastest preset, so such a photo costs about a minute and no more than 3 GiB.
#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "exif_fixtures.h"
#include "image_fixtures.h"

namespace {

namespace ex = korvo::test::exif;
using korvo::test::Bytes;

struct Options {
  std::filesystem::path folder;
  int count = 6;
  std::string prefix = "IMG_";
  int width = 320;
  int height = 240;
  int year = 2024, month = 1, day = 15;
  std::string gps = "alternate";
  std::string make = "Canon";
  std::string model = "Canon EOS R5";
  std::string offset = "+01:00";
  bool heic = false;
};

constexpr int kMaxJpegSide = 8192;
constexpr int kMaxHeicWidth = 16320, kMaxHeicHeight = 12240;

// "none", or a sign, two digits, ":" and two digits as EXIF writes it.
bool valid_offset(const std::string& o) {
  if (o == "none") return true;
  int h = 0, m = 0;
  char sign = 0, tail = 0;
  return o.size() == 6 && std::sscanf(o.c_str(), "%c%2d:%2d%c", &sign, &h, &m, &tail) == 3 &&
         (sign == '+' || sign == '-') && h <= 14 && m < 60;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--count")
      o.count = std::atoi(value().c_str());
    else if (a == "--prefix")
      o.prefix = value();
    else if (a == "--size") {
      if (std::sscanf(value().c_str(), "%dx%d", &o.width, &o.height) != 2) return false;
    } else if (a == "--start") {
      if (std::sscanf(value().c_str(), "%d-%d-%d", &o.year, &o.month, &o.day) != 3) return false;
    } else if (a == "--gps")
      o.gps = value();
    else if (a == "--make")
      o.make = value();
    else if (a == "--model")
      o.model = value();
    else if (a == "--offset")
      o.offset = value();
    else if (a == "--format") {
      const std::string format = value();
      if (format != "jpeg" && format != "heic") return false;
      o.heic = format == "heic";
    } else if (!a.empty() && a[0] != '-' && o.folder.empty())
      o.folder = a;
    else
      return false;
  }
  const int max_width = o.heic ? kMaxHeicWidth : kMaxJpegSide;
  const int max_height = o.heic ? kMaxHeicHeight : kMaxJpegSide;
  return !o.folder.empty() && o.count > 0 && o.width > 0 && o.height > 0 &&
         o.width <= std::max(max_width, max_height) &&
         o.height <= std::max(max_width, max_height) &&
         uint64_t(o.width) * uint64_t(o.height) <= uint64_t(max_width) * uint64_t(max_height) &&
         (o.gps == "all" || o.gps == "none" || o.gps == "alternate") && !o.model.empty() &&
         valid_offset(o.offset);
}

// A diagonal gradient in the photo's own hue with a bright square whose place moves with n,
// written as RGB rows `stride` bytes apart.
void paint(int n, int w, int h, uint8_t* rgb, size_t stride) {
  const int hue = (n * 47) % 360;
  const int r0 = hue < 120 ? 220 : 60, g0 = hue >= 120 && hue < 240 ? 220 : 60,
            b0 = hue >= 240 ? 220 : 60;
  const int sx = (n * 37) % (w > 40 ? w - 40 : 1), sy = (n * 23) % (h > 40 ? h - 40 : 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = rgb + size_t(y) * stride + size_t(x) * 3;
      const int shade = int(int64_t(x + y) * 120 / (w + h));
      const bool square = x >= sx && x < sx + 40 && y >= sy && y < sy + 40;
      p[0] = uint8_t(square ? 250 : std::min(255, r0 * 2 / 3 + shade));
      p[1] = uint8_t(square ? 250 : std::min(255, g0 * 2 / 3 + shade));
      p[2] = uint8_t(square ? 250 : std::min(255, b0 * 2 / 3 + shade));
    }
  }
}

Bytes pixels(int n, int w, int h) {
  Bytes rgb(size_t(w) * size_t(h) * 3);
  paint(n, w, h, rgb.data(), size_t(w) * 3);
  return rgb;
}

void check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + e.message);
}

heif_error append_to(heif_context*, const void* data, size_t n, void* user) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// An HEVC-coded HEIF of photo n with its EXIF block.
Bytes heic_photo(int n, int w, int h, const Bytes& exif) {
  using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
  using Image = std::unique_ptr<heif_image, decltype(&heif_image_release)>;
  using Encoder = std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)>;
  using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
  Context ctx(heif_context_alloc(), heif_context_free);
  heif_image* raw_image = nullptr;
  check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image),
        "heif image");
  Image image(raw_image, heif_image_release);
  check(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8), "heif plane");
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  paint(n, w, h, plane, size_t(stride));
  heif_encoder* raw_encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder),
        "heif encoder");
  Encoder encoder(raw_encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), 80);
  heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
  heif_image_handle* raw_handle = nullptr;
  check(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, &raw_handle),
        "heif encode");
  Handle handle(raw_handle, heif_image_handle_release);
  check(heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(), int(exif.size())),
        "heif exif");
  Bytes out;
  heif_writer writer{1, append_to};
  check(heif_context_write(ctx.get(), &writer, &out), "heif write");
  return out;
}

ex::TiffSpec metadata(const Options& o, int n, bool gps) {
  char when[32];
  const int minutes = 10 * 60 + (n - 1);
  std::snprintf(when, sizeof when, "%04d:%02d:%02d %02d:%02d:00", o.year, o.month, o.day,
                (minutes / 60) % 24, minutes % 60);
  ex::TiffSpec s;
  s.ifd0.entries = {ex::ascii(272, o.model), ex::short_(274, 1), ex::ascii(306, when)};
  if (!o.make.empty()) s.ifd0.entries.insert(s.ifd0.entries.begin(), ex::ascii(271, o.make));
  s.exif = ex::Ifd{{ex::rational(33434, {{1, 250}}), ex::rational(33437, {{28, 10}}),
                    ex::short_(34855, 400), ex::ascii(36867, when)}};
  if (o.offset != "none") s.exif->entries.push_back(ex::ascii(36881, o.offset));
  for (auto e : {ex::rational(37386, {{50, 1}}), ex::long_(40962, uint32_t(o.width)),
                 ex::long_(40963, uint32_t(o.height))})
    s.exif->entries.push_back(e);
  if (gps) {
    // Around Paris, a little apart per photo.
    s.gps = ex::Ifd{{ex::ascii(1, "N"), ex::rational(2, {{48, 1}, {51, 1}, {uint32_t(n), 1}}),
                     ex::ascii(3, "E"), ex::rational(4, {{2, 1}, {21, 1}, {uint32_t(n), 1}})}};
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: korvo-make-photos <folder> [--count N] [--prefix IMG_] [--size WxH] "
                 "[--start YYYY-MM-DD] [--gps all|none|alternate] [--make TEXT] "
                 "[--model TEXT] [--offset +HH:MM|none] [--format jpeg|heic]\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(o.folder);
    for (int n = 1; n <= o.count; ++n) {
      const bool gps = o.gps == "all" || (o.gps == "alternate" && n % 2 == 1);
      char name[64];
      if (o.heic) {
        std::snprintf(name, sizeof name, "%04d.heic", n);
        korvo::test::write_bytes(o.folder / (o.prefix + name),
                                 heic_photo(n, o.width, o.height, ex::tiff(metadata(o, n, gps))));
        continue;
      }
      Bytes rgb = pixels(n, o.width, o.height);
      Bytes jpeg = korvo::test::jpeg_raw(rgb.data(), o.width, o.height, TJPF_RGB, TJSAMP_420, 85);
      std::snprintf(name, sizeof name, "%04d.jpg", n);
      korvo::test::write_bytes(o.folder / (o.prefix + name),
                               korvo::test::with_app1(jpeg, ex::tiff(metadata(o, n, gps))));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvo-make-photos: %s\n", e.what());
    return 1;
  }
  return 0;
}
