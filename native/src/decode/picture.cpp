/*
 * Builds pictures and derives turned, mirrored, RGB or luma versions of them. The transforms write
 * into a new picture from `make` and leave their source untouched, so source and destination never
 * overlap. The four that exchange width and height share one loop and differ only in the
 * coordinate mapping they pass to it.
 */
#include "decode/picture.h"

#include <cstring>
#include <utility>

namespace korvo::picture {
namespace {

// Copies one pixel of `channels` bytes.
inline void put(uint8_t* dst, const uint8_t* src, uint32_t channels) {
  for (uint32_t c = 0; c < channels; ++c) dst[c] = src[c];
}

// Pixels move as whole groups of channels, so the order within a pixel is kept.
Picture mirror_left_right(const Picture& p) {
  Picture out = make(p.width, p.height, p.channels);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* s = p.row(y);
    uint8_t* d = out.row(y);
    for (uint32_t x = 0; x < p.width; ++x)
      put(d + size_t(p.width - 1 - x) * p.channels, s + size_t(x) * p.channels, p.channels);
  }
  return out;
}

Picture mirror_top_bottom(const Picture& p) {
  Picture out = make(p.width, p.height, p.channels);
  for (uint32_t y = 0; y < p.height; ++y)
    std::memcpy(out.row(p.height - 1 - y), p.row(y), p.stride());
  return out;
}

// A half turn equals both mirrorings in succession; an intermediate picture exists meanwhile.
Picture rotate_180(const Picture& p) {
  return mirror_top_bottom(mirror_left_right(p));
}

// `map` gives the destination (x, y) of source (x, y) in a picture of swapped sides.
template <class Map>
Picture swap_sides(const Picture& p, Map map) {
  // Height and width are passed in exchanged order on purpose. A mapping must return x below the
  // source's height and y below its width.
  Picture out = make(p.height, p.width, p.channels);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* s = p.row(y);
    for (uint32_t x = 0; x < p.width; ++x) {
      auto [dx, dy] = map(x, y);
      put(out.row(dy) + size_t(dx) * p.channels, s + size_t(x) * p.channels, p.channels);
    }
  }
  return out;
}

Picture rotate_90(const Picture& p) {  // clockwise
  const uint32_t h = p.height;
  // In a 3x2 source the top-left pixel (0, 0) goes to (1, 0), the top right of the 2x3 result.
  return swap_sides(p, [h](uint32_t x, uint32_t y) { return std::pair{h - 1 - y, x}; });
}

Picture rotate_270(const Picture& p) {  // clockwise
  const uint32_t w = p.width;
  // In a 3x2 source (0, 0) goes to (0, 2), the bottom left.
  return swap_sides(p, [w](uint32_t x, uint32_t y) { return std::pair{y, w - 1 - x}; });
}

Picture transpose(const Picture& p) {  // rotate 90, then mirror left-right
  return swap_sides(p, [](uint32_t x, uint32_t y) { return std::pair{y, x}; });
}

Picture transverse(const Picture& p) {  // rotate 270, then mirror left-right
  const uint32_t w = p.width, h = p.height;
  return swap_sides(p, [w, h](uint32_t x, uint32_t y) { return std::pair{h - 1 - y, w - 1 - x}; });
}

}  // namespace

// The product is computed in size_t, not 32 bits, and resize fills the pixels with zeros. It
// throws std::bad_alloc when memory runs out.
Picture make(uint32_t width, uint32_t height, uint32_t channels) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.pixels.resize(size_t(width) * height * channels);
  return p;
}

// Takes the EXIF orientation values. 5 to 8 exchange the sides; 1 and values outside the range
// return the picture unchanged.
Picture apply_orientation(Picture pic, uint32_t orientation) {
  switch (orientation) {
    case 2:
      return mirror_left_right(pic);
    case 3:
      return rotate_180(pic);
    case 4:
      return mirror_top_bottom(pic);
    case 5:
      return transpose(pic);
    case 6:
      return rotate_90(pic);
    case 7:
      return transverse(pic);
    case 8:
      return rotate_270(pic);
    default:
      return pic;
  }
}

// Expects one or three channels; a gray value is repeated into all three.
Picture to_rgb(Picture pic) {
  if (pic.channels == 3) return pic;
  Picture out = make(pic.width, pic.height, 3);
  const size_t n = size_t(pic.width) * pic.height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = pic.pixels[i];
    out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = v;
  }
  return out;
}

Picture to_luma(Picture pic) {
  if (pic.channels == 1) return pic;
  Picture out = make(pic.width, pic.height, 1);
  const size_t n = size_t(pic.width) * pic.height;
  const uint8_t* s = pic.pixels.data();
  for (size_t i = 0; i < n; ++i, s += 3)
    out.pixels[i] = uint8_t((2126u * s[0] + 7152u * s[1] + 722u * s[2] + 5000u) / 10000u);
  return out;
}

}  // namespace korvo::picture
