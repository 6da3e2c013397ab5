// Density clustering (DBSCAN) of face embeddings under cosine distance, with the labels of the
// front end's walk: clusters numbered in the order of their lowest-indexed core face, a border
// face in the earliest cluster that reaches it, every distance decided as the front end's
// double-precision sum decides it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::ai {

// One label per vector of `dimension` values (`values` holds them one after the other): -1
// noise, else the cluster number. A face is a core face when at least `min_points` others lie
// within `epsilon` (distance 1 - a.b / (|a| |b|), 1 when either norm is 0).
std::vector<int32_t> density_labels(std::span<const float> values, size_t dimension, double epsilon,
                                    uint64_t min_points);

// The command: `embeddings` is the hexadecimal text of every vector's little-endian 32-bit
// floats, one vector after the other, each `dimension` floats long; the answer is the labels.
CmdResult ai_cluster_faces(const std::string& embeddings, uint64_t dimension, double epsilon,
                           uint64_t min_points);  // heavy

}  // namespace korvo::ai
