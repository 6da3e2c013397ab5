// HEIC/HEIF through libheif: the primary picture with the container's rotation and mirroring
// applied, its size, and the file's own thumbnails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::decode {

struct HeifSize {
  uint32_t width = 0;  // of the primary picture as shown (rotation applied)
  uint32_t height = 0;
};
Result<HeifSize> heif_size(std::span<const uint8_t> bytes);

// The primary picture of a HEIC/HEIF file with the container's rotation and mirroring applied,
// within kMaxPixels. With `shrink` > 1 it may have up to kMaxHeifPixels and comes reduced: each
// side divided by `shrink` and rounded up, every pixel the mean of its block of the decoder's
// output, so no full-size copy is made.
Result<picture::Picture> decode_heif(std::span<const uint8_t> bytes, uint32_t shrink = 1);

// The file's own thumbnail of the primary picture, when one has at least `min_side` pixels on
// its longer side and the primary's shape (within a pixel's rounding): its largest such,
// rotated and mirrored like the primary. Empty when there is none.
std::optional<Result<picture::Picture>> decode_heif_thumbnail(std::span<const uint8_t> bytes,
                                                              uint32_t min_side);

}  // namespace korvo::decode
