// Separable resampling of 8-bit pictures: the vertical pass first, then the horizontal one, with
// the kernel widened by the scale factor when shrinking.
#pragma once

#include <cstdint>
#include <utility>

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

}  // namespace korvo::resample
