#include "decode/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/handles.h"
#include "decode/common.h"
#include "decode/exif_tiff.h"
#include "decode/resample.h"

namespace korvo::decode {

using picture::Picture;

namespace {

// The bytes in memory, or an open file read where libtiff asks (fd >= 0), so that a file's
// strips need not all be held at once.
struct TiffInput {
  std::span<const uint8_t> in;
  int fd = -1;
  toff_t size = 0;
  toff_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* src = static_cast<TiffInput*>(h);
  if (size <= 0 || src->pos >= src->size) return 0;
  size_t n = std::min(size_t(size), size_t(src->size - src->pos));
  if (src->fd < 0) {
    std::memcpy(buf, src->in.data() + src->pos, n);
  } else {
    size_t got = 0;
    while (got < n) {
      ssize_t r =
          ::pread(src->fd, static_cast<uint8_t*>(buf) + got, n - got, off_t(src->pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      got += size_t(r);
    }
    n = got;
  }
  src->pos += n;
  return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffInput*>(h);
  toff_t base = whence == SEEK_CUR ? src->pos : whence == SEEK_END ? src->size : 0;
  src->pos = base + off;
  return src->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffInput*>(h)->size;
}
// Never mapped: libtiff reads a mapped file by other rules than a read one (a damaged file's
// strips came out differently), so bytes in memory are read exactly as a file is.
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* src = static_cast<TiffInput*>(user);
  if (src->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    src->error = text;
    // Reading puts the handle's name before some messages.
    if (src->error.starts_with("image: ")) src->error.erase(0, 7);
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

using TiffHandle = CHandle<TIFF, TIFFClose>;
using TiffOptions = CHandle<TIFFOpenOptions, TIFFOpenOptionsFree>;

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Where a TIFF's rows go, top to bottom: a full-size picture, or with a `prefit_box` (for a
// picture whose longer side exceeds kPrefitAbove) the row-by-row pre-fit, or with a `halving`
// above 1 the picture reduced by it, row by row.
struct TiffRows {
  std::optional<resample::RowResize> shrink;
  Picture pic;
  std::vector<uint8_t> line;  // one row on its way into `shrink`
  uint32_t next = 0;

  // Throws std::bad_alloc.
  TiffRows(uint32_t w, uint32_t h, uint32_t prefit_box, uint32_t halving = 1) {
    if (prefit_box > 0 && std::max(w, h) > kPrefitAbove) {
      auto [fw, fh] = resample::fit_size(w, h, prefit_box);
      shrink = resample::row_resize(w, h, 3, fw, fh, resample::Filter::Triangle);
      line.resize(size_t(w) * 3);
    } else if (halving > 1) {
      shrink = resample::row_resize(w, h, 3, scaled_side(w, halving), scaled_side(h, halving),
                                    resample::Filter::Triangle);
      line.resize(size_t(w) * 3);
    } else {
      pic = picture::make(w, h, 3);
    }
  }
  // The RGB bytes of the next row, to be filled before `done`.
  uint8_t* row() { return shrink ? line.data() : pic.row(next); }
  void done() {
    if (shrink) resample::push_row(*shrink, line.data());
    ++next;
  }
  Picture take() { return shrink ? resample::take_picture(*shrink) : std::move(pic); }
};

// The pixels that TIFFRGBAImage reads (8-bit and smaller samples of most kinds), band by band.
Result<Picture> tiff_rgba_rows(TIFF* tif, TiffInput& src, TIFFRGBAImage& img, uint32_t w,
                               uint32_t h, TiffRows& rows) {
  img.req_orientation = img.orientation;
  // Bands aligned to whole strips or tiles, so that each is decoded once.
  uint32_t chunk = 0;
  if (TIFFIsTiled(tif))
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
  chunk = std::clamp<uint32_t>(chunk, 1, h);
  const uint32_t band = std::min<uint64_t>(h, (uint64_t(256) + chunk - 1) / chunk * chunk);
  std::vector<uint32_t> raster(size_t(w) * band);
  for (uint32_t y0 = 0; y0 < h; y0 += band) {
    const uint32_t n = std::min(band, h - y0);
    img.row_offset = int(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), w, n))
      return err(src.error.empty() ? "cannot read TIFF pixels" : src.error);
    for (uint32_t y = 0; y < n; ++y) {
      const uint32_t* s = raster.data() + size_t(y) * w;
      uint8_t* d = rows.row();
      for (uint32_t x = 0; x < w; ++x, d += 3) {
        d[0] = uint8_t(TIFFGetR(s[x]));
        d[1] = uint8_t(TIFFGetG(s[x]));
        d[2] = uint8_t(TIFFGetB(s[x]));
      }
      rows.done();
    }
  }
  return rows.take();
}

// The layout of a striped, interleaved TIFF whose samples TIFFRGBAImage does not take: 16 or 32
// bits, unsigned, signed or floating point (and 64-bit floating point), gray, RGB or CMYK.
struct TiffSamples {
  uint16_t bits = 0;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t photometric = 0;
  uint16_t per_pixel = 0;
  uint32_t colors = 0;  // 1 gray, 3 RGB, 4 CMYK; samples past them (alpha, extras) are skipped
};

std::optional<TiffSamples> tiff_samples_layout(TIFF* tif) {
  TiffSamples t;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.per_pixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric)) return std::nullopt;
  if (TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG) return std::nullopt;
  const bool integer = t.format == SAMPLEFORMAT_UINT || t.format == SAMPLEFORMAT_INT;
  if (!(integer && (t.bits == 8 || t.bits == 16 || t.bits == 32)) &&
      !(t.format == SAMPLEFORMAT_IEEEFP && (t.bits == 32 || t.bits == 64)))
    return std::nullopt;
  switch (t.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      t.colors = 1;
      break;
    case PHOTOMETRIC_RGB:
      t.colors = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return std::nullopt;
      t.colors = 4;
      break;
    }
    default:
      return std::nullopt;
  }
  if (t.per_pixel < t.colors) return std::nullopt;
  return t;
}

// One sample as a double, from its place in a decoded row (the host's byte order: libtiff swaps).
double tiff_sample(const TiffSamples& t, const uint8_t* p) {
  switch (t.bits) {
    case 8:
      return t.format == SAMPLEFORMAT_INT ? double(int8_t(*p)) : double(*p);
    case 16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return t.format == SAMPLEFORMAT_INT ? double(int16_t(v)) : double(v);
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      if (t.format == SAMPLEFORMAT_IEEEFP) {
        float f;
        std::memcpy(&f, p, 4);
        return double(f);
      }
      return t.format == SAMPLEFORMAT_INT ? double(int32_t(v)) : double(v);
    }
    default: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
  }
}

// Unsigned samples span their whole range. Signed and floating-point samples have no fixed
// white: floating point counts 0..1 when every value lies there (the usual convention),
// otherwise either kind is stretched from its smallest to its largest value, read in a first
// pass over the strips.
Result<Picture> tiff_sample_rows(TIFF* tif, TiffInput& src, uint32_t w, uint32_t h,
                                 const TiffSamples& t, TiffRows& rows) {
  const tmsize_t line_size = TIFFScanlineSize(tif);
  const size_t pixel = size_t(t.per_pixel) * (t.bits / 8);
  if (line_size <= 0 || size_t(line_size) < pixel * w) return err("cannot read TIFF pixels");
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  auto read = [&](uint32_t y) -> Status {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0)
      return err(src.error.empty() ? "cannot read TIFF pixels" : src.error);
    return ok_status();
  };
  double lo = 0, hi = t.format == SAMPLEFORMAT_UINT ? std::ldexp(1.0, t.bits) - 1 : 1;
  if (t.format != SAMPLEFORMAT_UINT) {
    double mn = INFINITY, mx = -INFINITY;
    for (uint32_t y = 0; y < h; ++y) {
      if (Status s = read(y); !s) return std::move(s).take_error();
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < t.colors; ++c) {
          const double v = tiff_sample(t, line.data() + x * pixel + c * (t.bits / 8));
          if (!std::isfinite(v)) continue;
          mn = std::min(mn, v);
          mx = std::max(mx, v);
        }
    }
    const bool unit = t.format == SAMPLEFORMAT_IEEEFP && mn >= 0 && mx <= 1;
    if (!unit && mn < mx) std::tie(lo, hi) = std::pair(mn, mx);
  }
  const double scale = 255.0 / (hi - lo);
  auto eight = [&](const uint8_t* p) {
    const double v = tiff_sample(t, p);
    if (!std::isfinite(v)) return uint8_t(v > 0 ? 255 : 0);
    return uint8_t(std::clamp((v - lo) * scale, 0.0, 255.0) + 0.5);
  };
  for (uint32_t y = 0; y < h; ++y) {
    if (Status s = read(y); !s) return std::move(s).take_error();
    uint8_t* d = rows.row();
    for (uint32_t x = 0; x < w; ++x, d += 3) {
      const uint8_t* p = line.data() + x * pixel;
      uint8_t v[4];
      for (uint32_t c = 0; c < t.colors; ++c) v[c] = eight(p + c * (t.bits / 8));
      if (t.colors == 1) {
        const uint8_t g = t.photometric == PHOTOMETRIC_MINISWHITE ? uint8_t(255 - v[0]) : v[0];
        d[0] = d[1] = d[2] = g;
      } else if (t.colors == 3) {
        d[0] = v[0], d[1] = v[1], d[2] = v[2];
      } else {
        // Ink amounts: 0 is no ink.
        const unsigned k = 255u - v[3];
        for (int c = 0; c < 3; ++c) d[c] = uint8_t(((255u - v[c]) * k + 127) / 255);
      }
    }
    rows.done();
  }
  return rows.take();
}

// Rows come back in the order they are stored: the Orientation tag is applied once, by the
// caller, like any EXIF orientation. With a `prefit_box`, a picture whose longer side exceeds
// kPrefitAbove goes band by band into the row-by-row pre-fit instead of a full-size picture.
// With a `halve_within`, a picture above it (up to kMaxHeifPixels) is reduced by halves until
// it is within.
Result<Picture> decode_tiff_input(TiffInput& src, uint32_t prefit_box, uint64_t halve_within = 0) {
  TiffOptions opts(TIFFOpenOptionsAlloc());
  if (!opts) return err("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_on_warning, &src);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(kMaxPixels) * 8);
  auto fail = [&src](const char* fallback) {
    return err(src.error.empty() ? std::string(fallback) : src.error);
  };
  TiffHandle tif(TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek,
                                   tiff_close, tiff_size, tiff_map, tiff_unmap, opts.get()));
  if (!tif) return fail("not a TIFF file");
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return fail("TIFF has no pixels");
  if (Status s = check_budget(w, h, halve_within > 0 ? kMaxHeifPixels : kMaxPixels); !s)
    return std::move(s).take_error();
  const uint32_t halving = halve_within > 0 ? shrink_within(w, h, halve_within) : 1;
  char emsg[1024] = {};
  TIFFRGBAImage img;
  const bool rgba =
      TIFFRGBAImageOK(tif.get(), emsg) && TIFFRGBAImageBegin(&img, tif.get(), 0, emsg);
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(rgba ? &img : nullptr);
  // Samples the RGBA reader refuses (16-bit CMYK, 32-bit and floating-point ones) are read as
  // they are stored; any other refusal keeps its text.
  std::optional<TiffSamples> samples;
  if (!rgba) samples = tiff_samples_layout(tif.get());
  if (!rgba && !samples) return err(emsg);
  try {
    TiffRows rows(w, h, prefit_box, halving);
    if (rgba) return tiff_rgba_rows(tif.get(), src, img, w, h, rows);
    return tiff_sample_rows(tif.get(), src, w, h, *samples, rows);
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  }
}

}  // namespace

Result<Picture> decode_tiff(std::span<const uint8_t> bytes, uint32_t prefit_box) {
  TiffInput src{bytes};
  src.size = bytes.size();
  return decode_tiff_input(src, prefit_box);
}

namespace {

// A TIFF from the file, read as libtiff asks: only a strip or tile band and the picture made
// of it are held.
Result<Picture> decode_tiff_from_file(const std::filesystem::path& path, uint32_t prefit_box,
                                      uint64_t halve_within) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd& fd = opened->fd;
  TiffInput src;
  src.fd = fd.get();
  src.size = toff_t(opened->size);
  return decode_tiff_input(src, prefit_box, halve_within);
}

}  // namespace

// The generic path's TIFF decoding: pre-fitted when it is large.
Result<Picture> decode_tiff_file_prefit(const std::filesystem::path& path) {
  return decode_tiff_from_file(path, kPrefitBox, 0);
}

Result<Picture> decode_tiff_file(const std::filesystem::path& path, uint64_t within) {
  return decode_tiff_from_file(path, 0, std::max<uint64_t>(within, 1));
}

std::optional<PictureSize> tiff_header_size(exif::ByteReader& in) {
  auto block = exif::parse_tiff(exif::Window{&in, 0, in.size()});
  if (!block) return std::nullopt;
  auto w = exif::get_uint(*block, exif::tag::kImageWidth, exif::Dir::Primary);
  auto h = exif::get_uint(*block, exif::tag::kImageLength, exif::Dir::Primary);
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return PictureSize{*w, *h};
}

}  // namespace korvo::decode
