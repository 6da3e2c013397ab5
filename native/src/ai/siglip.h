// The image-text embedding model and tag scoring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/state.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::ai {

CmdResult ai_siglip_embed_image(AiState& state, const std::string& model_id,
                                const std::vector<uint8_t>& image_bytes);  // heavy
CmdResult ai_siglip_embed_text(AiState& state, const std::string& model_id,
                               const std::string& text);  // heavy
CmdResult ai_load_tag_vocab(const AppHandle& app);
CmdResult ai_score_tags(const AppHandle& app, TagEmbeddingsState& tags,
                        const std::vector<float>& image_embedding, uint64_t num_tags,
                        float threshold, uint64_t max_tags);  // heavy

}  // namespace korvo::ai
