// A decoded picture: 8-bit grayscale or RGB, rows top to bottom, no padding. Every decoder hands
// back one of these; alpha never survives decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvo::picture {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;  // 1 (gray) or 3 (RGB)
  std::vector<uint8_t> pixels;

  size_t stride() const { return size_t(width) * channels; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * stride(); }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * stride(); }
};

Picture make(uint32_t width, uint32_t height, uint32_t channels);

// The EXIF Orientation transform (2..8; any other value leaves the picture as it is).
Picture apply_orientation(Picture pic, uint32_t orientation);

// Gray expanded to three equal channels; RGB unchanged.
Picture to_rgb(Picture pic);

// 8-bit luma with the Rec. 709 weights; gray unchanged.
Picture to_luma(Picture pic);

}  // namespace korvo::picture
