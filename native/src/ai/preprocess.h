// Turns decoded pictures into the planar float layout the models take, and scales vectors to unit
// length. No state, no locks, no errors; every routine keeps the exact bits of its scalar rule.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "decode/picture.h"

namespace korvo::ai {

// 3 * W * H values: planes R, G, B of the byte values (0 to 255). A gray picture gives three
// equal planes.
std::vector<float> to_chw_float(const picture::Picture& pic);
// The same written into `out`, which holds 3 * W * H values.
void to_chw_float(const picture::Picture& pic, std::span<float> out);

// The same values with the planes in the order B, G, R.
std::vector<float> to_chw_bgr_float(const picture::Picture& pic);
void to_chw_bgr_float(const picture::Picture& pic, std::span<float> out);

// Planes R, G, B of (p / 255 - mean[c]) / std[c], each step a single-precision operation in that
// order (true divisions).
std::vector<float> to_chw_normalized(const picture::Picture& pic, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std);

// Divides every element by the Euclidean norm (squares summed in element order). A vector whose
// sum of squares is zero or not a number is left unchanged.
void l2_normalize(std::span<float> v);

}  // namespace korvo::ai
