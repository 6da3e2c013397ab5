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

// One call of the command. A run's vectors may come in several parts, in order, so that no
// single message is large: part 0 starts the run `run` (replacing one of that name), each part
// adds its vectors, and the last (part + 1 == parts) answers the labels of all of them; earlier
// parts answer null. `embeddings` is the hexadecimal text of little-endian 32-bit floats, whole
// vectors of `dimension` floats one after the other.
struct ClusterPart {
  std::string run;
  uint64_t part = 0, parts = 1;
  std::string embeddings;
  uint64_t dimension = 0;
  double epsilon = 0;
  uint64_t min_points = 0;
};
CmdResult ai_cluster_faces(const ClusterPart& part);  // heavy

}  // namespace korvo::ai
