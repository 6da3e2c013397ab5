// The perceptual hash: 5 bytes, a 40-bit double-gradient hash of a 5 x 5 grayscale reduction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::ai {

using PHash = std::array<uint8_t, 5>;

// The hash of decoded pixels (gray is used as it is, RGB is reduced to Rec. 709 luma).
PHash phash_of_picture(const picture::Picture& pic);

// The hash of an encoded picture (JPEG, PNG, GIF, WebP or TIFF, recognised from its content);
// the error is "Failed to decode image: " and the decoder's text.
Result<PHash> phash_of_bytes(std::span<const uint8_t> image_bytes);

// The command: the hash as a JSON array of 5 integers.
CmdResult ai_phash(const std::vector<uint8_t>& image_bytes);

}  // namespace korvo::ai
