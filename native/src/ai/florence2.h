// The caption model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/state.h"
#include "base/result.h"

namespace korvo::ai {

CmdResult ai_describe(AiState& state, const std::string& model_id,
                      const std::vector<uint8_t>& image_bytes);  // heavy

}  // namespace korvo::ai
