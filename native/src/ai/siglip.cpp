#include "ai/siglip.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_siglip_embed_image(AiState&, const std::string&, const std::vector<uint8_t>&) {
  return unavailable("ai_siglip_embed_image");
}

CmdResult ai_siglip_embed_text(AiState&, const std::string&, const std::string&) {
  return unavailable("ai_siglip_embed_text");
}

CmdResult ai_load_tag_vocab(const AppHandle&) {
  return unavailable("ai_load_tag_vocab");
}

CmdResult ai_score_tags(const AppHandle&, TagEmbeddingsState&, const std::vector<float>&, uint64_t,
                        float, uint64_t) {
  return unavailable("ai_score_tags");
}

}  // namespace korvo::ai
