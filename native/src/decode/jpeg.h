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

// The size its frame header states (the first start-of-frame segment before the scan), read
// without decoding; empty when there is none or it states no size.
std::optional<PictureSize> jpeg_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
