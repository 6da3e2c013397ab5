// The image-text embedding model and tag scoring against the shipped tag matrix.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ort.h"
#include "ai/state.h"
#include "ai/tokenizer.h"
#include "base/app_handle.h"
#include "base/result.h"
#include "decode/picture.h"

namespace korvo::ai {

// Values per tag row and per scored embedding.
inline constexpr size_t kTagDim = 768;
// Side of the picture the image model takes.
inline constexpr uint32_t kSiglipSide = 224;
// Token ids the text model takes; shorter encodings are padded with kSiglipPadId.
inline constexpr size_t kSiglipTextLength = 64;
inline constexpr int64_t kSiglipPadId = 1;

struct TagScore {
  uint32_t index = 0;
  float score = 0;
};

// The unit-length image embedding of an encoded picture (stretched to 224 x 224, no orientation).
Result<std::vector<float>> embed_image(const ort::Session& session,
                                       std::span<const uint8_t> image_bytes);
// Its two halves: the input tensor of a decoded RGB picture, made without the model, and the
// embedding the model gives for it.
Result<ort::Value> image_input(const picture::Picture& rgb);
Result<std::vector<float>> embed_image_input(const ort::Session& session, const ort::Value& input);

// The unit-length text embedding: the encoding with special tokens, cut or padded to 64 ids.
Result<std::vector<float>> embed_text(const ort::Session& session, const Tokenizer& tokenizer,
                                      std::string_view text);

// The mean of the first n rows of h values: sums in row order, then times (1 / n). Zero rows,
// a hidden size of 0, or fewer than n rows are errors.
Result<std::vector<float>> mean_pool_n(std::span<const float> values, size_t h, size_t n);

// Dot products of the first 768 values of `embedding` with each whole row of `matrix`, those at
// or above `threshold` (never NaN), best first with ties in index order, at most `max_tags`.
// `num_tags` is accepted and not used. An embedding of fewer than 768 values is an error.
Result<std::vector<TagScore>> score_tags(std::span<const float> embedding,
                                         std::span<const float> matrix, uint64_t num_tags,
                                         uint64_t max_tags, float threshold);

// The tag matrix file of the resource folder, as little-endian floats.
Result<std::vector<float>> load_tag_embeddings(const AppHandle& app);

// The shared matrix, loaded on first use; a failed load leaves the state empty for the next try.
Result<TagMatrix> shared_tag_matrix(const AppHandle& app, TagEmbeddingsState& tags);

nlohmann::ordered_json tag_scores_to_json(const std::vector<TagScore>& scores);

CmdResult ai_siglip_embed_image(AiState& state, const std::string& model_id,
                                const std::vector<uint8_t>& image_bytes);  // heavy
CmdResult ai_siglip_embed_text(AiState& state, const std::string& model_id,
                               const std::string& text);  // heavy
CmdResult ai_load_tag_vocab(const AppHandle& app);
CmdResult ai_score_tags(const AppHandle& app, TagEmbeddingsState& tags,
                        const std::vector<float>& image_embedding, uint64_t num_tags,
                        float threshold, uint64_t max_tags);  // heavy

}  // namespace korvo::ai
