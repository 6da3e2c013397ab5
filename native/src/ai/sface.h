// The face embedder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/face_box.h"
#include "ai/state.h"
#include "base/result.h"

namespace korvo::ai {

CmdResult ai_face_embed(AiState& state, const std::string& model_id,
                        const std::vector<uint8_t>& image_bytes, const FaceBbox& face);  // heavy

}  // namespace korvo::ai
