// Writes a folder of test photos: real JPEGs (each its own colours) with EXIF metadata (camera,
// capture time and offset, dimensions, and a GPS position on every other photo), written with
// the test fixtures' JPEG and EXIF writers. Used by the end-to-end tests and the benchmarks.
//
//   korvo-make-photos <folder> [--count N] [--prefix IMG_] [--size WxH] [--start 2024-01-15]
//                              [--gps all|none|alternate] [--make Canon] [--model "Canon EOS R5"]
//                              [--offset +01:00|none]
//
// Names are <prefix><number, four digits>.jpg, numbered from 1; capture times are one minute
// apart from 10:00 on the start day. `--offset none` leaves the capture time's offset out, as
// cameras without a zone setting do.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
};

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
    else if (!a.empty() && a[0] != '-' && o.folder.empty())
      o.folder = a;
    else
      return false;
  }
  return !o.folder.empty() && o.count > 0 && o.width > 0 && o.height > 0 && o.width <= 8192 &&
         o.height <= 8192 && (o.gps == "all" || o.gps == "none" || o.gps == "alternate") &&
         !o.model.empty() && valid_offset(o.offset);
}

// A diagonal gradient in the photo's own hue with a bright square whose place moves with n.
Bytes pixels(int n, int w, int h) {
  Bytes rgb(size_t(w) * size_t(h) * 3);
  const int hue = (n * 47) % 360;
  const int r0 = hue < 120 ? 220 : 60, g0 = hue >= 120 && hue < 240 ? 220 : 60,
            b0 = hue >= 240 ? 220 : 60;
  const int sx = (n * 37) % (w > 40 ? w - 40 : 1), sy = (n * 23) % (h > 40 ? h - 40 : 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      const int shade = (x + y) * 120 / (w + h);
      const bool square = x >= sx && x < sx + 40 && y >= sy && y < sy + 40;
      p[0] = uint8_t(square ? 250 : std::min(255, r0 * 2 / 3 + shade));
      p[1] = uint8_t(square ? 250 : std::min(255, g0 * 2 / 3 + shade));
      p[2] = uint8_t(square ? 250 : std::min(255, b0 * 2 / 3 + shade));
    }
  }
  return rgb;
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
                 "[--model TEXT] [--offset +HH:MM|none]\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(o.folder);
    for (int n = 1; n <= o.count; ++n) {
      const bool gps = o.gps == "all" || (o.gps == "alternate" && n % 2 == 1);
      Bytes rgb = pixels(n, o.width, o.height);
      Bytes jpeg = korvo::test::jpeg_raw(rgb.data(), o.width, o.height, TJPF_RGB, TJSAMP_420, 85);
      char name[64];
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
