// The face detector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ai/face_box.h"
#include "ai/ort.h"
#include "ai/state.h"
#include "base/result.h"

namespace korvo::ai {

// Every face of an encoded picture whose score reaches 0.5, best first, after suppression.
Result<std::vector<FaceBbox>> detect_faces(const ort::Session& session,
                                           std::span<const uint8_t> image_bytes);

CmdResult ai_detect_faces(AiState& state, const std::string& model_id,
                          const std::vector<uint8_t>& image_bytes);  // heavy

}  // namespace korvo::ai
