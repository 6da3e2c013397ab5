#include "decode/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Four single-precision lanes (SSE2 on x86-64). Each lane does the scalar rule's operations in
// its order, and the build never contracts them, so the bytes are those of the scalar loops.
typedef float F4 __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The horizontal pass reads four floats at a pixel's three channels: rows of sums end with one
// float to spare.
constexpr size_t kRowSlack = 1;

// floor(v + 0.5) clamped to 0..255 (halves away from zero; negatives clamp to 0 anyway), as a
// truncation of the clamped value, which gives the same byte without a rounding call.
inline uint8_t to_byte(float v) {
  const float r = v + 0.5f;
  if (!(r >= 1.0f)) return 0;
  if (r >= 255.0f) return 255;
  return uint8_t(int(r));
}

// o[i] += w * s[i] for n values.
void add_weighted(float* o, const uint8_t* s, float w, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 wv = _mm_set1_ps(w);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    const __m128i words[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int q = 0; q < 4; ++q) {
      float* d = o + i + 4 * q;
      _mm_storeu_ps(d, _mm_add_ps(_mm_loadu_ps(d), _mm_mul_ps(wv, _mm_cvtepi32_ps(words[q]))));
    }
  }
#endif
  for (; i < n; ++i) o[i] += w * float(s[i]);
}

// out[i] = the sum over k of w[k] * rows[k][i], added in the order of k, for n values: the
// values of add_weighted over the rows in turn onto zeros, without storing the partial sums.
void weighted_sum(float* out, const uint8_t* const* rows, const float* w, uint32_t count,
                  size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (uint32_t k = 0; k < count; ++k) {
      const __m128 wv = _mm_set1_ps(w[k]);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
      acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(wv, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
      acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(wv, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
      acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(wv, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
      acc[3] = _mm_add_ps(acc[3], _mm_mul_ps(wv, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
    }
    for (int q = 0; q < 4; ++q) _mm_storeu_ps(out + i + 4 * q, acc[q]);
  }
#endif
  for (; i < n; ++i) {
    float acc = 0.0f;
    for (uint32_t k = 0; k < count; ++k) acc += w[k] * float(rows[k][i]);
    out[i] = acc;
  }
}

// Vertical pass: src rows (bytes) to `height` rows of floats, each of src.stride() values.
std::vector<float> vertical_pass(const Picture& src, uint32_t height, Filter f) {
  const size_t stride = src.stride();
  std::vector<float> out(stride * height + kRowSlack, 0.0f);
  Weights w = compute_weights(src.height, height, f);
  std::vector<const uint8_t*> rows;
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = w.taps[y];
    rows.clear();
    for (uint32_t k = 0; k < t.count; ++k) rows.push_back(src.row(t.first + k));
    weighted_sum(out.data() + size_t(y) * stride, rows.data(), w.values.data() + t.offset, t.count,
                 stride);
  }
  return out;
}

// One output row from a row of sums, which has kRowSlack floats readable past its end.
template <uint32_t C>
void horizontal_row(const float* s, const Weights& w, uint32_t width, uint8_t* d) {
  for (uint32_t x = 0; x < width; ++x) {
    const Taps& t = w.taps[x];
    const float* p = s + size_t(t.first) * C;
    const float* wk = w.values.data() + t.offset;
    if constexpr (C == 3) {
      // The three channels in three lanes; the fourth lane is not used.
      F4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
      for (uint32_t k = 0; k < t.count; ++k, p += 3) acc += wk[k] * load4(p);
      uint8_t* o = d + size_t(x) * 3;
      o[0] = to_byte(acc[0]);
      o[1] = to_byte(acc[1]);
      o[2] = to_byte(acc[2]);
    } else {
      float acc = 0.0f;
      for (uint32_t k = 0; k < t.count; ++k) acc += wk[k] * p[k];
      d[x] = to_byte(acc);
    }
  }
}

template <uint32_t C>
void horizontal_pass(const float* src, uint32_t src_width, uint32_t rows, Picture& out, Filter f) {
  Weights w = compute_weights(src_width, out.width, f);
  const size_t src_stride = size_t(src_width) * C;
  for (uint32_t y = 0; y < rows; ++y)
    horizontal_row<C>(src + size_t(y) * src_stride, w, out.width, out.row(y));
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

RowResize row_resize(uint32_t src_width, uint32_t src_height, uint32_t channels, uint32_t width,
                     uint32_t height, Filter filter) {
  RowResize r;
  r.src_width = src_width;
  r.src_height = src_height;
  r.out = picture::make(width, height, channels);
  if (width == 0 || height == 0 || src_width == 0 || src_height == 0) return r;
  r.vertical = compute_weights(src_height, height, filter);
  r.horizontal = compute_weights(src_width, width, filter);
  r.sums.resize(height);
  for (uint32_t y = 1; y < height; ++y)
    r.monotone = r.monotone && r.vertical.taps[y].first >= r.vertical.taps[y - 1].first;
  return r;
}

namespace {

void finish_row(RowResize& r, uint32_t y) {
  std::vector<float>& o = r.sums[y];
  if (o.empty()) o.assign(size_t(r.src_width) * r.out.channels + kRowSlack, 0.0f);
  if (r.out.channels == 1)
    horizontal_row<1>(o.data(), r.horizontal, r.out.width, r.out.row(y));
  else
    horizontal_row<3>(o.data(), r.horizontal, r.out.width, r.out.row(y));
  std::vector<float>().swap(o);
}

}  // namespace

void push_row(RowResize& r, const uint8_t* row) {
  const uint32_t height = r.out.height;
  if (height == 0 || r.out.width == 0 || r.rows_in >= r.src_height) return;
  const uint32_t src = r.rows_in++;
  const size_t stride = size_t(r.src_width) * r.out.channels;
  // Each open output row takes this source row with its weight. Source rows come in the order
  // of the whole-picture vertical pass, so every sum is formed in the same order.
  for (uint32_t y = r.rows_done; y < height; ++y) {
    const Taps& t = r.vertical.taps[y];
    if (t.first > src) {
      if (r.monotone) break;
      continue;
    }
    if (src >= t.first + t.count) continue;
    std::vector<float>& o = r.sums[y];
    if (o.empty()) o.assign(stride + kRowSlack, 0.0f);
    add_weighted(o.data(), row, r.vertical.values[t.offset + (src - t.first)], stride);
  }
  // Output rows whose window has passed are resampled across and released, in order.
  while (r.rows_done < height) {
    const Taps& t = r.vertical.taps[r.rows_done];
    if (t.first + t.count > r.rows_in) break;
    finish_row(r, r.rows_done++);
  }
}

Picture take_picture(RowResize& r) {
  while (r.rows_done < r.out.height && r.out.width > 0) finish_row(r, r.rows_done++);
  return std::move(r.out);
}

Picture fit_within(Picture pic, uint32_t box, Filter filter) {
  auto [w, h] = fit_size(pic.width, pic.height, box);
  if (w == pic.width && h == pic.height) return pic;
  return resize(pic, w, h, filter);
}

}  // namespace korvo::resample
