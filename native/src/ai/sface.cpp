#include "ai/sface.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_face_embed(AiState&, const std::string&, const std::vector<uint8_t>&,
                        const FaceBbox&) {
  return unavailable("ai_face_embed");
}

}  // namespace korvo::ai
