#include "ai/registry.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_models_path(const AppHandle&) {
  return unavailable("ai_models_path");
}

CmdResult ai_load_model(AiState&, const std::string&) {
  return unavailable("ai_load_model");
}

CmdResult ai_unload_model(AiState&, const std::string&) {
  return unavailable("ai_unload_model");
}

}  // namespace korvo::ai
