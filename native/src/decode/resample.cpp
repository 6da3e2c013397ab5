#include "decode/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace korvo::resample {
namespace {

using picture::Picture;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double kernel(Filter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case Filter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom:  // cubic with B = 0, C = 1/2
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
      return 0.0;
    case Filter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

double support(Filter f) {
  switch (f) {
    case Filter::Triangle:
      return 1.0;
    case Filter::CatmullRom:
      return 2.0;
    case Filter::Lanczos3:
      return 3.0;
  }
  return 1.0;
}

// The source taps of one output position: first source index and normalised weights.
struct Taps {
  uint32_t first = 0;
  uint32_t count = 0;
  size_t offset = 0;  // into Weights::values
};

struct Weights {
  std::vector<Taps> taps;
  std::vector<float> values;
};

Weights compute_weights(uint32_t src, uint32_t dst, Filter f) {
  Weights w;
  w.taps.resize(dst);
  const double ratio = double(src) / double(dst);
  const double scale = std::max(ratio, 1.0);
  const double reach = support(f) * scale;
  std::vector<double> tmp;
  for (uint32_t i = 0; i < dst; ++i) {
    const double center = (double(i) + 0.5) * ratio;
    long left = long(std::floor(center - reach));
    long right = long(std::ceil(center + reach));
    left = std::clamp(left, 0L, long(src) - 1);
    right = std::clamp(right, left + 1, long(src));
    tmp.clear();
    double sum = 0.0;
    for (long j = left; j < right; ++j) {
      double v = kernel(f, (double(j) + 0.5 - center) / scale);
      tmp.push_back(v);
      sum += v;
    }
    Taps& t = w.taps[i];
    t.offset = w.values.size();
    if (sum == 0.0) {  // no tap reaches: take the nearest source pixel
      t.first = uint32_t(std::clamp(long(center), 0L, long(src) - 1));
      t.count = 1;
      w.values.push_back(1.0f);
      continue;
    }
    // Trim zero weights at both ends so the inner loops stay short.
    size_t a = 0, b = tmp.size();
    while (a + 1 < b && tmp[a] == 0.0) ++a;
    while (b > a + 1 && tmp[b - 1] == 0.0) --b;
    t.first = uint32_t(left + long(a));
    t.count = uint32_t(b - a);
    for (size_t k = a; k < b; ++k) w.values.push_back(float(tmp[k] / sum));
  }
  return w;
}

inline uint8_t to_byte(float v) {
  // Half away from zero; negative values clamp to 0 anyway.
  float r = std::floor(v + 0.5f);
  return uint8_t(std::clamp(r, 0.0f, 255.0f));
}

// Vertical pass: src rows (bytes) to `height` rows of floats, each of src.stride() values.
std::vector<float> vertical_pass(const Picture& src, uint32_t height, Filter f) {
  const size_t stride = src.stride();
  std::vector<float> out(stride * height, 0.0f);
  Weights w = compute_weights(src.height, height, f);
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = w.taps[y];
    float* o = out.data() + size_t(y) * stride;
    for (uint32_t k = 0; k < t.count; ++k) {
      const float wk = w.values[t.offset + k];
      const uint8_t* s = src.row(t.first + k);
      for (size_t i = 0; i < stride; ++i) o[i] += wk * float(s[i]);
    }
  }
  return out;
}

template <uint32_t C>
void horizontal_pass(const float* src, uint32_t src_width, uint32_t rows, Picture& out, Filter f) {
  Weights w = compute_weights(src_width, out.width, f);
  const size_t src_stride = size_t(src_width) * C;
  for (uint32_t y = 0; y < rows; ++y) {
    const float* s = src + size_t(y) * src_stride;
    uint8_t* d = out.row(y);
    for (uint32_t x = 0; x < out.width; ++x) {
      const Taps& t = w.taps[x];
      float acc[C] = {};
      const float* p = s + size_t(t.first) * C;
      const float* wk = w.values.data() + t.offset;
      for (uint32_t k = 0; k < t.count; ++k, p += C)
        for (uint32_t c = 0; c < C; ++c) acc[c] += wk[k] * p[c];
      for (uint32_t c = 0; c < C; ++c) d[size_t(x) * C + c] = to_byte(acc[c]);
    }
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_size(uint32_t width, uint32_t height, uint32_t box) {
  if (width == 0 || height == 0) return {width, height};
  const double r = std::min(double(box) / double(width), double(box) / double(height));
  auto side = [r](uint32_t s) {
    double v = std::round(double(s) * r);  // std::round: halves away from zero
    return uint32_t(std::max(1.0, v));
  };
  return {side(width), side(height)};
}

Picture resize(const Picture& pic, uint32_t width, uint32_t height, Filter filter) {
  Picture out = picture::make(width, height, pic.channels);
  if (width == 0 || height == 0 || pic.width == 0 || pic.height == 0) return out;
  std::vector<float> tmp = vertical_pass(pic, height, filter);
  if (pic.channels == 1)
    horizontal_pass<1>(tmp.data(), pic.width, height, out, filter);
  else
    horizontal_pass<3>(tmp.data(), pic.width, height, out, filter);
  return out;
}

Picture fit_within(Picture pic, uint32_t box, Filter filter) {
  auto [w, h] = fit_size(pic.width, pic.height, box);
  if (w == pic.width && h == pic.height) return pic;
  return resize(pic, w, h, filter);
}

}  // namespace korvo::resample
