#include "ai/florence2.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_describe(AiState&, const std::string&, const std::vector<uint8_t>&) {
  return unavailable("ai_describe");
}

}  // namespace korvo::ai
