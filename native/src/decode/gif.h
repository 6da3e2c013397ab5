// GIF through giflib: the first frame, placed on the logical screen.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::decode {

// Pixels the first frame leaves uncovered or transparent are black. Errors are the decoder's text.
Result<picture::Picture> decode_gif(std::span<const uint8_t> bytes);

}  // namespace korvo::decode
