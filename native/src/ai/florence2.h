// The caption model: four sessions (vision encoder, token embedding, text encoder, merged
// decoder) and greedy decoding with a key/value cache.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ai/ort.h"
#include "ai/state.h"
#include "ai/tokenizer.h"
#include "base/result.h"

namespace korvo::ai {

inline constexpr const char* kFlorence2Log = "korvo_lib::ai::florence2";

// Side of the square picture the vision encoder takes.
inline constexpr uint32_t kFlorence2Side = 768;
inline constexpr const char* kCaptionPrompt =
    "Describe with a paragraph what is shown in the image.";
// The decoder starts from this id and stops when it chooses it again.
inline constexpr int64_t kDecoderStartId = 2;
inline constexpr uint32_t kDecoderEndId = 2;
inline constexpr size_t kDecoderLayers = 6;
inline constexpr int64_t kAttentionHeads = 12;
inline constexpr int64_t kHeadSize = 64;
inline constexpr size_t kMaxDecodeSteps = 128;
inline constexpr float kRepetitionPenalty = 1.2f;

// One layer's key and value tensors, each [1, 12, s, 64], row-major.
struct KvPair {
  std::vector<float> key;
  std::vector<float> value;
};

// One pair per decoder layer and their common sequence length.
struct KvCache {
  std::vector<KvPair> pairs;
  int64_t seq_len = 0;
};

// Six empty pairs with s = 0.
KvCache new_kv_cache();

// [1, 12, s, 64] over a copy of `values`; for s = 0, [1, 12, 1, 64] of zeros.
Result<ort::Value> make_kv_tensor(std::span<const float> values, int64_t seq_len);

struct KvValues {
  std::vector<float> values;
  int64_t seq_len = 0;  // the third dimension
};

// The named output of a run (outputs in the order of `names`) as floats and its third dimension.
Result<KvValues> extract_kv(std::span<const ort::Value> outputs, std::span<const std::string> names,
                            const std::string& name);

// One step's scores after the repetition penalty and the trigram ban, and the id chosen.
struct StepChoice {
  std::vector<float> scores;
  uint32_t id = 0;
};

// Pure: penalises every generated id below V once per occurrence, bans each id that followed the
// last two ids earlier, and picks the highest score (ties to the lowest id; id 0 when nothing is
// above minus infinity).
StepChoice score_step(std::span<const float> logits, std::span<const uint32_t> generated);

// Greedy decoding from the start id over the encoder's L x D hidden values; at most 128 ids,
// without the start and end ids.
Result<std::vector<uint32_t>> autoregressive_decode(const ort::Session& embed_tokens,
                                                    const ort::Session& decoder,
                                                    std::span<const float> encoder_hidden,
                                                    int64_t seq_len, int64_t hidden);

// The caption of an encoded picture.
Result<std::string> describe(const ort::Session& vision_encoder, const ort::Session& embed_tokens,
                             const ort::Session& encoder, const ort::Session& decoder,
                             const Tokenizer& tokenizer, std::span<const uint8_t> image_bytes);

CmdResult ai_describe(AiState& state, const std::string& model_id,
                      const std::vector<uint8_t>& image_bytes);  // heavy

}  // namespace korvo::ai
