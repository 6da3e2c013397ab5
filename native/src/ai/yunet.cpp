#include "ai/yunet.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_detect_faces(AiState&, const std::string&, const std::vector<uint8_t>&) {
  return unavailable("ai_detect_faces");
}

}  // namespace korvo::ai
