// GIF through giflib: the first frame, placed on the logical screen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/picture.h"

namespace korvo::decode {

// Pixels the first frame leaves uncovered or transparent are black. Errors are the decoder's text.
Result<picture::Picture> decode_gif(std::span<const uint8_t> bytes);

// The logical screen's size, which the first frame is placed on; empty when it states none.
std::optional<PictureSize> gif_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
