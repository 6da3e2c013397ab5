#include "ai/preprocess.h"

#include <cmath>
#include <cstddef>

namespace korvo::ai {
namespace {

// Visits every pixel once and writes the value of source channel k to plane order[k].
template <class Value>
std::vector<float> planar(const picture::Picture& pic, const std::array<int, 3>& order,
                          Value value) {
  const size_t plane = size_t(pic.width) * pic.height;
  std::vector<float> out(3 * plane);
  const uint32_t ch = pic.channels;
  for (uint32_t y = 0; y < pic.height; ++y) {
    const uint8_t* row = pic.row(y);
    for (uint32_t x = 0; x < pic.width; ++x) {
      const uint8_t* px = row + size_t(x) * ch;
      const size_t at = size_t(y) * pic.width + x;
      for (int k = 0; k < 3; ++k) {
        const uint8_t p = px[ch == 3 ? k : 0];
        out[size_t(order[k]) * plane + at] = value(p, k);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<float> to_chw_float(const picture::Picture& pic) {
  return planar(pic, {0, 1, 2}, [](uint8_t p, int) { return static_cast<float>(p); });
}

std::vector<float> to_chw_bgr_float(const picture::Picture& pic) {
  return planar(pic, {2, 1, 0}, [](uint8_t p, int) { return static_cast<float>(p); });
}

std::vector<float> to_chw_normalized(const picture::Picture& pic, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std) {
  return planar(pic, {0, 1, 2}, [&](uint8_t p, int c) {
    float v = static_cast<float>(p);
    v = v / 255.0f;
    v = v - mean[c];
    return v / std[c];
  });
}

void l2_normalize(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x = x / norm;
}

}  // namespace korvo::ai
