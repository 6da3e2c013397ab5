// Model sessions and the model registry.
#pragma once

#include <string>

#include "ai/state.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::ai {

CmdResult ai_models_path(const AppHandle& app);
CmdResult ai_load_model(AiState& state, const std::string& model_path);  // heavy
CmdResult ai_unload_model(AiState& state, const std::string& model_id);

}  // namespace korvo::ai
