/*
 * Spreads the interleaved bytes of a picture into three separate float planes laid end to end, and
 * scales vectors to unit length. The public plane routines differ only in the plane order and the
 * per-value rule they hand to one shared pixel loop. Those that return a vector size it
 * themselves, while those that take a span rely on the caller having sized it.
 */
#include "ai/preprocess.h"

#include <cmath>
#include <cstddef>

namespace korvo::ai {
namespace {

// Visits every pixel once and writes the value of source channel k to plane order[k] of `out`
// (3 * W * H values).
template <class Value>
void planar_into(const picture::Picture& pic, const std::array<int, 3>& order, Value value,
                 std::span<float> out) {
  const size_t plane = size_t(pic.width) * pic.height;
  // Shows where each source channel lands: with order {2, 1, 0} channel 0 goes to the third plane
  // and channel 2 to the first.
  float* planes[3] = {out.data() + size_t(order[0]) * plane, out.data() + size_t(order[1]) * plane,
                      out.data() + size_t(order[2]) * plane};
  for (uint32_t y = 0; y < pic.height; ++y) {
    const uint8_t* px = pic.row(y);
    const size_t at = size_t(y) * pic.width;
    float* p0 = planes[0] + at;
    float* p1 = planes[1] + at;
    float* p2 = planes[2] + at;
    if (pic.channels == 3) {
      for (uint32_t x = 0; x < pic.width; ++x, px += 3) {
        p0[x] = value(px[0], 0);
        p1[x] = value(px[1], 1);
        p2[x] = value(px[2], 2);
      }
    } else {
      // Any channel count other than 3 is read as gray: the first channel fills all three planes,
      // and the step skips the rest.
      for (uint32_t x = 0; x < pic.width; ++x, px += pic.channels) {
        p0[x] = value(px[0], 0);
        p1[x] = value(px[0], 1);
        p2[x] = value(px[0], 2);
      }
    }
  }
}

template <class Value>
std::vector<float> planar(const picture::Picture& pic, const std::array<int, 3>& order,
                          Value value) {
  std::vector<float> out(3 * size_t(pic.width) * pic.height);
  planar_into(pic, order, value, out);
  return out;
}

float byte_value(uint8_t p, int) {
  return static_cast<float>(p);
}

}  // namespace

std::vector<float> to_chw_float(const picture::Picture& pic) {
  return planar(pic, {0, 1, 2}, byte_value);
}

void to_chw_float(const picture::Picture& pic, std::span<float> out) {
  planar_into(pic, {0, 1, 2}, byte_value, out);
}

std::vector<float> to_chw_bgr_float(const picture::Picture& pic) {
  return planar(pic, {2, 1, 0}, byte_value);
}

void to_chw_bgr_float(const picture::Picture& pic, std::span<float> out) {
  planar_into(pic, {2, 1, 0}, byte_value, out);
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
  // Written as a negation so that a NaN sum also returns here; `sum <= 0` would let it through to
  // the division.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x = x / norm;
}

}  // namespace korvo::ai
