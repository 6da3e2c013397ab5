/*
 * Decodes JPEGs with TurboJPEG at full or reduced size, and reads their dimensions with or without
 * it. The TurboJPEG functions create a decompressor, parse the header and refuse pictures without
 * a usable one; the two that decode also check the pixel budget before they allocate. Gray
 * pictures keep one channel, others come as RGB, and CMYK data takes a separate route because
 * TurboJPEG does not convert it to RGB. The header-only function uses a byte reader and walks the
 * marker segments instead.
 */
#include "decode/jpeg.h"

#include <turbojpeg.h>

#include <string>

#include "base/handles.h"
#include "decode/common.h"
#include "decode/decode.h"

namespace korvo::decode {

using picture::Picture;

namespace {

using TjHandle = CHandle<void, tjDestroy>;

// `colorspace` is one of TurboJPEG's TJCS values and decides the output's channels.
struct JpegHeader {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

// Returns a copy of the text, so the message outlives the decompressor it came from.
std::string tj_error(void* h) {
  return tjGetErrorStr2(h);
}

// TurboJPEG reports warnings and errors with the same nonzero result. A warning is accepted only
// if both sides were filled in.
Result<JpegHeader> read_jpeg_header(void* h, std::span<const uint8_t> bytes) {
  JpegHeader hd;
  int subsamp = 0;
  if (tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &hd.width,
                          &hd.height, &subsamp, &hd.colorspace) != 0 &&
      !(tjGetErrorCode(h) == TJERR_WARNING && hd.width > 0 && hd.height > 0))
    return err(tj_error(h));
  // A warning (stray bytes before a marker, say) leaves a usable header, as in the pixel decode.
  return hd;
}

// Decodes into `out` (already sized); warnings such as a truncated scan keep what was decoded.
Status jpeg_pixels(void* h, std::span<const uint8_t> bytes, Picture& out, int pixel_format) {
  // A pitch of 0 means tightly packed rows, which is how Picture stores them. The sides passed
  // also select the scale: smaller ones than the header's make TurboJPEG use the matching reduced
  // transform. TJFLAG_LIMITSCANS makes it fail on progressive files with an excessive number of
  // scans.
  int rc =
      tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(),
                    int(out.width), 0, int(out.height), pixel_format, TJFLAG_LIMITSCANS);
  if (rc != 0 && tjGetErrorCode(h) != TJERR_WARNING) return err(tj_error(h));
  return ok_status();
}

bool is_cmyk(int colorspace) {
  return colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
}

// CMYK JPEGs are written inverted (0 = full ink), as Adobe's applications do and as the
// Adobe marker that every CMYK JPEG carries declares.
Picture inverted_cmyk_to_rgb(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h) {
  Picture out = picture::make(w, h, 3);
  const size_t n = size_t(w) * h;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &cmyk[4 * i];
    const unsigned k = p[3];
    // As 255 means no ink, each channel is simply the product of its own and the black value. A
    // channel of 200 with black at 128 gives (25600 + 127) / 255 = 100.
    for (int c = 0; c < 3; ++c) out.pixels[3 * i + c] = uint8_t((p[c] * k + 127) / 255);
  }
  return out;
}

}  // namespace

Result<Picture> decode_jpeg_full(std::span<const uint8_t> bytes) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return std::move(hd).take_error();
  // This has to come before the buffers are sized, because the sides are whatever the file claims.
  if (Status s = check_budget(hd->width, hd->height); !s) return std::move(s).take_error();
  if (is_cmyk(hd->colorspace)) {
    std::vector<uint8_t> cmyk;
    try {
      cmyk.resize(size_t(hd->width) * hd->height * 4);
    } catch (const std::bad_alloc&) {
      return err("out of memory for a CMYK picture");
    }
    // The four-channel buffer is wrapped in a Picture because jpeg_pixels takes its sides and
    // memory from one; it is dropped after the conversion.
    Picture tmp;
    tmp.width = uint32_t(hd->width);
    tmp.height = uint32_t(hd->height);
    tmp.channels = 4;
    tmp.pixels = std::move(cmyk);
    if (Status s = jpeg_pixels(h.get(), bytes, tmp, TJPF_CMYK); !s)
      return std::move(s).take_error();
    return inverted_cmyk_to_rgb(tmp.pixels, tmp.width, tmp.height);
  }
  const bool gray = hd->colorspace == TJCS_GRAY;
  auto pic = allocate(uint32_t(hd->width), uint32_t(hd->height), gray ? 1 : 3);
  if (!pic) return pic;
  if (Status s = jpeg_pixels(h.get(), bytes, *pic, gray ? TJPF_GRAY : TJPF_RGB); !s)
    return std::move(s).take_error();
  return pic;
}

// Parses the header alone. The decoder's text is prefixed here, while decode_jpeg_full passes it
// on as it is.
Result<JpegSize> jpeg_size(std::span<const uint8_t> bytes) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(std::string("JPEG header error: ") + tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return err("JPEG header error: " + hd.error());
  if (hd->width <= 0 || hd->height <= 0) return err("No JPEG header info");
  return JpegSize{uint32_t(hd->width), uint32_t(hd->height)};
}

Result<Picture> decode_jpeg_scaled(std::span<const uint8_t> bytes, uint32_t denominator) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(std::string("JPEG header error: ") + tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return err("JPEG header error: " + hd.error());
  if (hd->width <= 0 || hd->height <= 0) return err("No JPEG header info");
  // The source is held to the larger limit for scaled decoding. The reduced picture is tested
  // again below against the default limit, since it is the one allocated.
  if (Status s = check_budget(hd->width, hd->height, kMaxScaledJpegPixels); !s)
    return err("Failed to open image: " + s.error());
  if (is_cmyk(hd->colorspace)) return decode_generic(bytes, "jpg");
  const tjscalingfactor scale{1, int(denominator)};
  // Full size needs no lookup. Other scales must be in TurboJPEG's own list, or the sides computed
  // below would not match what it produces.
  if (scale.denom != 1) {
    int n = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&n);
    bool offered = false;
    for (int i = 0; factors && i < n; ++i)
      offered |= factors[i].num == scale.num && factors[i].denom == scale.denom;
    if (!offered)
      return err("JPEG scale error: the decoder does not offer the scale 1/" +
                 std::to_string(scale.denom));
  }
  // TJSCALED rounds up: 1001 pixels at 1/8 become (1001 + 7) / 8 = 126. The buffer must use this
  // same rounding to fit the decoder's output.
  const uint32_t w = uint32_t(TJSCALED(hd->width, scale));
  const uint32_t hgt = uint32_t(TJSCALED(hd->height, scale));
  if (Status s = check_budget(w, hgt); !s) return err("Failed to open image: " + s.error());
  const bool gray = hd->colorspace == TJCS_GRAY;
  Picture pic;
  try {
    pic = picture::make(w, hgt, gray ? 1 : 3);
  } catch (const std::bad_alloc&) {
    return err(gray ? "Failed to create grayscale image from JPEG pixels"
                    : "Failed to create RGB image from JPEG pixels");
  }
  if (Status s = jpeg_pixels(h.get(), bytes, pic, gray ? TJPF_GRAY : TJPF_RGB); !s)
    return err("JPEG decode error: " + s.error());
  return pic;
}

// Stops at the first frame header, whether or not it yields a size, so at most one is examined.
std::optional<PictureSize> jpeg_header_size(exif::ByteReader& in) {
  std::optional<PictureSize> found;
  walk_jpeg_segments(in, [&](uint8_t marker, uint64_t pos, uint16_t len) {
    // Start of frame, of any coding; C4, C8 and CC are tables and a reserved marker.
    if (marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC)
      return SegmentWalk::Next;
    uint8_t frame[5];  // precision, height, width
    // The length counts its own two bytes, so 7 is the least that holds the five read here. They
    // start at pos + 2, past the length.
    if (len < 2 + 5 || !in.read_at(pos + 2, frame, 5)) return SegmentWalk::Stop;
    // Height comes before width in the segment: the bytes 08 0B B8 0F A0 mean 8 bits, height 3000
    // and width 4000.
    const PictureSize size{exif::be16(frame + 3), exif::be16(frame + 1)};
    // A height of 0 is given later, by the scan: not a header's size.
    if (size.width != 0 && size.height != 0) found = size;
    return SegmentWalk::Stop;
  });
  return found;
}

}  // namespace korvo::decode
