// Separable resampling of 8-bit pictures: the vertical pass first, then the horizontal one, with
// the kernel widened by the scale factor when shrinking.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "decode/picture.h"

namespace korvo::resample {

enum class Filter { Triangle, CatmullRom, Lanczos3 };

// The size that fits width x height within box x box keeping the aspect ratio; small pictures
// grow. Each side is rounded half away from zero and is at least 1.
std::pair<uint32_t, uint32_t> fit_size(uint32_t width, uint32_t height, uint32_t box);

// Resamples to exactly width x height (aspect ratio not kept). Each output value is the weighted
// sum normalised by its weights' sum, rounded half away from zero and clamped to 0..255.
picture::Picture resize(const picture::Picture& pic, uint32_t width, uint32_t height,
                        Filter filter);

// Fits within box x box (see fit_size); a picture already of the fitted size is returned as is.
picture::Picture fit_within(picture::Picture pic, uint32_t box, Filter filter);

// The source taps of one output position along one axis: first source index, count, and where
// its normalised weights start in Weights::values.
struct Taps {
  uint32_t first = 0;
  uint32_t count = 0;
  size_t offset = 0;
};

struct Weights {
  std::vector<Taps> taps;
  std::vector<float> values;
};

// `resize` fed one source row at a time, top to bottom, so that a decoder never holds the whole
// source picture: only the output and the few rows of sums still waiting for source rows.
// Gives the same bytes as `resize` of the whole picture.
struct RowResize {
  uint32_t src_width = 0;
  uint32_t src_height = 0;
  uint32_t rows_in = 0;    // source rows pushed
  uint32_t rows_done = 0;  // output rows finished
  bool monotone = true;    // every output row's window starts no earlier than the one before
  Weights vertical;
  Weights horizontal;
  std::vector<std::vector<float>> sums;  // per output row: its vertical sums while it is open
  picture::Picture out;
};

// Empty `out` pixels when the sizes are zero. Throws std::bad_alloc like `resize`.
RowResize row_resize(uint32_t src_width, uint32_t src_height, uint32_t channels, uint32_t width,
                     uint32_t height, Filter filter);
// Adds source row `rows_in` (src_width x channels bytes).
void push_row(RowResize& r, const uint8_t* row);
// The resized picture, once every source row has been pushed.
picture::Picture take_picture(RowResize& r);

}  // namespace korvo::resample
