// JPEG through TurboJPEG: full-size decoding, the header's size, and reduced-scale decoding by
// the reduced inverse DCT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/picture.h"

namespace korvo::decode {

// Full size; CMYK and YCCK pictures (written inverted) come as RGB. Errors are the decoder's text.
Result<picture::Picture> decode_jpeg_full(std::span<const uint8_t> bytes);

// A JPEG's size as its header states it. Errors are "JPEG header error: " and the cause, or
// "No JPEG header info" for a picture without pixels.
struct JpegSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<JpegSize> jpeg_size(std::span<const uint8_t> bytes);

// The reduced-scale JPEG path: decoded at 1/`scale` (1, 2, 4 or 8) by the reduced inverse DCT,
// for pictures of up to kMaxScaledJpegPixels. CMYK and YCCK pictures go through decode_generic.
Result<picture::Picture> decode_jpeg_scaled(std::span<const uint8_t> bytes, uint32_t scale);

// What a walk over a JPEG's marker segments does after one.
enum class SegmentWalk { Next, Stop };

// Hands each marker segment ahead of the first scan to `visit(marker, pos, len)`: `pos` is where
// its two length bytes lie, `len` counts them and the payload (at least 2). The walk ends when
// `visit` says Stop, and at a scan, the end of the file or a damaged marker.
template <class Visit>
void walk_jpeg_segments(exif::ByteReader& in, Visit&& visit) {
  uint64_t pos = 2;  // past the start marker
  for (;;) {
    uint8_t b = 0;
    if (!in.read_at(pos, &b, 1) || b != 0xFF) return;
    while (b == 0xFF) {
      if (!in.read_at(++pos, &b, 1)) return;
    }
    ++pos;  // past the marker byte
    const uint8_t marker = b;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xDA || marker == 0xD9 || marker == 0x00) return;
    uint8_t len_bytes[2];
    if (!in.read_at(pos, len_bytes, 2)) return;
    const uint16_t len = exif::be16(len_bytes);
    if (len < 2 || visit(marker, pos, len) == SegmentWalk::Stop) return;
    pos += len;
  }
}

// The size its frame header states (the first start-of-frame segment before the scan), read
// without decoding; empty when there is none or it states no size.
std::optional<PictureSize> jpeg_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
