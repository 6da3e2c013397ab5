// One detected face, as the detector answers it and as the front end sends it back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvo::ai {

struct FaceBbox {
  float x = 0, y = 0, w = 0, h = 0;
  float confidence = 0;
  std::vector<std::pair<float, float>> landmarks;
};

nlohmann::ordered_json face_bbox_to_json(const FaceBbox& box);
// Reads a face box sent by the front end; on failure the reason is the JSON reader's message.
// `repeated` lists the members the object form held more than once (the reader kept the last).
Result<FaceBbox> parse_face_bbox(const nlohmann::json& value,
                                 const std::vector<std::string>& repeated = {});

}  // namespace korvo::ai
