// The perceptual hash: 5 bytes, a 40-bit double-gradient hash of a 5 x 5 grayscale reduction.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "result.h"

namespace korvo::ai {

CmdResult ai_phash(const std::vector<uint8_t>& image_bytes);

}  // namespace korvo::ai
