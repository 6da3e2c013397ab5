/*
 * Embeds pictures and texts as unit-length vectors and ranks tags by comparing a picture's vector
 * with a stored matrix. Both embedding routes shape their input to a fixed size, run the session,
 * take the second output if there is one or else average the rows of the first, and then
 * normalize. The tag matrix is read from the resources on first use and shared afterwards, so
 * scoring itself needs no lock. The command functions at the end add the model lookup, the locking
 * and the conversion to JSON.
 */
#include "ai/siglip.h"

#include <algorithm>
#include <cstring>

#include "ai/preprocess.h"
#include "ai/registry.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/utf8.h"
#include "decode/decode.h"
#include "decode/resample.h"

namespace korvo::ai {
namespace {

using nlohmann::ordered_json;

ordered_json floats_to_json(const std::vector<float>& v) {
  ordered_json out = ordered_json::array();
  for (float x : v) out.push_back(x);
  return out;
}

// The last dimension of an output, or 768 for a shape without dimensions.
size_t hidden_size(const std::vector<int64_t>& shape) {
  if (shape.empty()) return kTagDim;
  // A zero or negative last dimension becomes 0, which the averaging below reports as an error
  // instead of dividing by it.
  return shape.back() > 0 ? size_t(shape.back()) : 0;
}

}  // namespace

// Averages the first n rows of h values and ignores later rows: with h = 2 and n = 2, the values
// 1, 2, 3, 4, 9, 9 give 2, 3.
Result<std::vector<float>> mean_pool_n(std::span<const float> values, size_t h, size_t n) {
  if (h == 0) return err("the output's hidden size is 0");
  if (n == 0) return err("the output holds no rows to average");
  // Dividing the size instead of multiplying n by h avoids an overflow for huge counts.
  if (values.size() / h < n)
    return err("the output holds " + std::to_string(values.size() / h) + " rows of " +
               std::to_string(h) + " values, fewer than " + std::to_string(n));
  std::vector<float> acc(h, 0.0f);
  for (size_t r = 0; r < n; ++r) {
    const float* row = values.data() + r * h;
    for (size_t j = 0; j < h; ++j) acc[j] += row[j];
  }
  // Multiplying by the reciprocal can differ in the last bit from dividing by n, so swapping one
  // for the other may change stored results slightly.
  const float factor = 1.0f / static_cast<float>(n);
  for (float& v : acc) v *= factor;
  return acc;
}

Result<ort::Value> image_input(const picture::Picture& rgb) {
  const picture::Picture* pic = &rgb;
  // Declared at function level because `pic` may point to it until the values have been computed.
  picture::Picture stretched;
  if (rgb.width != kSiglipSide || rgb.height != kSiglipSide) {
    // Width and height are scaled independently, so a picture that is not square is distorted, not
    // cropped or padded. One that already has the right size skips the resampling and keeps its
    // exact pixels.
    stretched = resample::resize(rgb, kSiglipSide, kSiglipSide, resample::Filter::Lanczos3);
    pic = &stretched;
  }
  // A mean and deviation of 0.5 map the bytes 0 to 255 onto -1 to 1: 0 gives -1 and 255 gives 1.
  const std::vector<float> input = to_chw_normalized(*pic, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  const int64_t shape[] = {1, 3, kSiglipSide, kSiglipSide};
  auto tensor = ort::Value::floats(input, shape);
  if (!tensor) return err("Failed to create input tensor: " + tensor.error());
  return tensor;
}

Result<std::vector<float>> embed_image(const ort::Session& session,
                                       std::span<const uint8_t> image_bytes) {
  auto decoded = decode::decode_sniffed(image_bytes);
  if (!decoded) return err("Failed to decode image: " + decoded.error());
  auto input = image_input(picture::to_rgb(std::move(*decoded)));
  if (!input) return std::move(input).take_error();
  return embed_image_input(session, *input);
}

// Needs a model whose input is named "pixel_values". The input can be prepared beforehand by
// `image_input`, so the session is needed only for this step.
Result<std::vector<float>> embed_image_input(const ort::Session& session, const ort::Value& input) {
  const ort::NamedInput inputs[] = {{"pixel_values", &input}};
  auto outputs = session.run(inputs);
  if (!outputs) return err("SigLIP visual inference failed: " + outputs.error());

  std::vector<float> embedding;
  // Outputs are told apart by position, not by name: the second is taken as the ready pooled
  // vector, and only a model with a single output gets the average.
  if (outputs->size() >= 2) {
    auto pooled = (*outputs)[1].read_floats();
    if (!pooled) return err("Failed to extract SigLIP pooler output: " + pooled.error());
    embedding.assign(pooled->values.begin(), pooled->values.end());
  } else {
    if (outputs->empty()) return err("Failed to extract SigLIP embedding: the model has no output");
    auto hidden = (*outputs)[0].read_floats();
    if (!hidden) return err("Failed to extract SigLIP embedding: " + hidden.error());
    const size_t h = hidden_size(hidden->shape);
    // The test on h avoids a division by zero; `mean_pool_n` then turns h = 0 into the error.
    // Unlike the text side, all rows are averaged.
    const size_t rows = h ? hidden->values.size() / h : 0;
    auto mean = mean_pool_n(hidden->values, h, rows);
    if (!mean) return err("Failed to extract SigLIP embedding: " + mean.error());
    embedding = std::move(*mean);
  }
  l2_normalize(embedding);
  return embedding;
}

Result<std::vector<float>> embed_text(const ort::Session& session, const Tokenizer& tokenizer,
                                      std::string_view text) {
  auto ids = tokenizer_encode(tokenizer, text, true);
  if (!ids) return err("Tokenization failed: " + ids.error());
  const size_t n = ids->size();
  // The input has a fixed length: short texts are filled up with the pad id, and ids beyond the
  // length are dropped.
  std::vector<int64_t> input(kSiglipTextLength, kSiglipPadId);
  for (size_t i = 0; i < std::min(n, kSiglipTextLength); ++i) input[i] = int64_t((*ids)[i]);
  const int64_t shape[] = {1, int64_t(kSiglipTextLength)};
  auto tensor = ort::Value::int64s(input, shape);
  if (!tensor) return err("Failed to create token tensor: " + tensor.error());
  const ort::NamedInput inputs[] = {{"input_ids", &*tensor}};
  auto outputs = session.run(inputs);
  if (!outputs) return err("SigLIP text inference failed: " + outputs.error());

  std::vector<float> embedding;
  if (outputs->size() >= 2) {
    auto pooled = (*outputs)[1].read_floats();
    if (!pooled) return err("Failed to extract SigLIP text pooler output: " + pooled.error());
    embedding.assign(pooled->values.begin(), pooled->values.end());
  } else {
    if (outputs->empty())
      return err("Failed to extract SigLIP text embedding: the model has no output");
    auto hidden = (*outputs)[0].read_floats();
    if (!hidden) return err("Failed to extract SigLIP text embedding: " + hidden.error());
    // Only rows that belong to real tokens are averaged, so the padding does not dilute the
    // result. A text that yields no ids has no rows to average and fails here.
    auto mean =
        mean_pool_n(hidden->values, hidden_size(hidden->shape), std::min(n, kSiglipTextLength));
    if (!mean) return err("Failed to extract SigLIP text embedding: " + mean.error());
    embedding = std::move(*mean);
  }
  l2_normalize(embedding);
  return embedding;
}

// Scores each matrix row by its dot product with the embedding, which equals the cosine similarity
// when both have unit length. For scores 0.3, 0.9, 0.3, 0.1, a threshold of 0.2 and at most 2
// tags, the result is rows 1 and 0.
Result<std::vector<TagScore>> score_tags(std::span<const float> embedding,
                                         std::span<const float> matrix, uint64_t /*num_tags*/,
                                         uint64_t max_tags, float threshold) {
  // Guards the inner loop, which reads a full row's worth of the embedding; values past that
  // length are ignored.
  if (embedding.size() < kTagDim)
    return err("Image embedding has " + std::to_string(embedding.size()) +
               " values; tag scoring needs " + std::to_string(kTagDim));
  // Integer division drops an incomplete last row: 2000 floats hold two rows of 768.
  const size_t rows = matrix.size() / kTagDim;
  std::vector<TagScore> kept;
  for (size_t i = 0; i < rows; ++i) {
    const float* row = matrix.data() + i * kTagDim;
    float score = 0.0f;
    for (size_t k = 0; k < kTagDim; ++k) {
      const float product = embedding[k] * row[k];
      score += product;
    }
    // The threshold itself is included. A NaN score fails the comparison, which also keeps NaN out
    // of the sort, where it would break the ordering.
    if (score >= threshold) kept.push_back({uint32_t(i), score});
  }
  // The sort is stable, so equal scores stay in row order and the cut below gives repeatable
  // results.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TagScore& a, const TagScore& b) { return a.score > b.score; });
  // The limit is below the current size here, so the narrowing cast cannot lose anything. A limit
  // of 0 gives an empty list.
  if (kept.size() > max_tags) kept.resize(size_t(max_tags));
  return kept;
}

Result<std::vector<float>> load_tag_embeddings(const AppHandle& app) {
  const auto path = app.paths.resource_dir / "tag-embeddings.bin";
  auto bytes = decode::read_file(path);
  if (!bytes)
    return err("Failed to read tag embeddings from " + path.string() + ": " + bytes.error());
  // Only whole floats are required here; whether they fill whole rows is not checked at this
  // point.
  if (bytes->size() % 4 != 0)
    return err("Tag embeddings file has invalid size: " + std::to_string(bytes->size()) +
               " bytes (not a multiple of 4)");
  std::vector<float> values(bytes->size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t* b = bytes->data() + 4 * i;
    // Puts the four bytes together as little-endian whatever the machine's own order: 00 00 80 3F
    // gives 0x3F800000, which is 1.0.
    const uint32_t bits =
        uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // Copies the bit pattern unchanged; a cast would convert the integer's value, and reading
    // through a float pointer would be undefined.
    std::memcpy(&values[i], &bits, 4);
  }
  log::info(kAiLog, "Loaded " + std::to_string(values.size()) + " tag embeddings (" +
                        std::to_string(values.size() / kTagDim) + " tags \xC3\x97 768)");
  return values;
}

Result<TagMatrix> shared_tag_matrix(const AppHandle& app, TagEmbeddingsState& tags) {
  // Held during the load, so threads arriving together on first use wait for one read of the file
  // instead of each doing their own.
  std::lock_guard lock(tags.mutex);
  if (tags.poisoned) return err(std::string("Lock error: ") + kPoisonedLock);
  if (!tags.matrix) {
    try {
      auto loaded = load_tag_embeddings(app);
      // An ordinary failure leaves the matrix empty without poisoning, so the next call tries
      // again. Only an exception makes the state unusable for later calls.
      if (!loaded) return std::move(loaded).take_error();
      tags.matrix = std::make_shared<const std::vector<float>>(std::move(*loaded));
    } catch (...) {
      tags.poisoned = true;
      log::error(kAiLog,
                 "loading the tag matrix failed while holding its lock; it is now poisoned");
      throw;
    }
  }
  // Hands out a share of a constant matrix, so callers can read it after the lock is gone.
  return tags.matrix;
}

nlohmann::ordered_json tag_scores_to_json(const std::vector<TagScore>& scores) {
  ordered_json out = ordered_json::array();
  // Each tag is a pair of row index and score, in the order given by the scoring.
  for (const auto& s : scores) out.push_back(ordered_json::array({s.index, s.score}));
  return out;
}

CmdResult ai_siglip_embed_image(AiState& state, const std::string& model_id,
                                const std::vector<uint8_t>& image_bytes) {
  return with_single_session(state, model_id, [&](ort::Session& session) -> CmdResult {
    auto embedding = embed_image(session, image_bytes);
    if (!embedding) return std::move(embedding).take_error();
    return floats_to_json(*embedding);
  });
}

CmdResult ai_siglip_embed_text(AiState& state, const std::string& model_id,
                               const std::string& text) {
  auto handle = get_model_from_arc(state, model_id);
  if (!handle) return std::move(handle).take_error();
  // The tokenizer sits in the same handle as the session, so this goes through `with_model` and
  // picks the text variant itself. A model loaded as a single file is refused even if it is the
  // right network, since it has no tokenizer.
  return with_model<CmdResult>(**handle, [&](LoadedModel& model) -> CmdResult {
    auto* side = std::get_if<SiglipTextModel>(&model);
    if (!side)
      return err("Model '" + model_id +
                 "' not loaded as SiglipText (load the siglip-text directory)");
    auto embedding = embed_text(side->session, side->tokenizer, text);
    if (!embedding) return std::move(embedding).take_error();
    return floats_to_json(*embedding);
  });
}

CmdResult ai_load_tag_vocab(const AppHandle& app) {
  const auto path = app.paths.resource_dir / "tag-vocab.json";
  auto bytes = decode::read_file(path);
  if (!bytes) return err("Failed to read tag vocab from " + path.string() + ": " + bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing so that bad encoding is reported as a read failure, apart from
  // malformed JSON.
  if (auto bad = utf8::first_error(text))
    return err("Failed to read tag vocab from " + path.string() +
               ": stream did not contain valid UTF-8");
  nlohmann::json parsed;
  try {
    // The parser reports errors by throwing; the catch turns them into an ordinary error result.
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("Failed to parse tag vocab JSON: ") + e.what());
  }
  auto names = json_args::as_strings(parsed);
  if (!names) return err("Failed to parse tag vocab JSON: " + names.error());
  log::info(kAiLog, "Loaded " + std::to_string(names->size()) + " tag names");
  return ordered_json(*names);
}

CmdResult ai_score_tags(const AppHandle& app, TagEmbeddingsState& tags,
                        const std::vector<float>& image_embedding, uint64_t num_tags,
                        float threshold, uint64_t max_tags) {
  // The local share keeps the matrix alive while it is scored, with the lock already released.
  auto matrix = shared_tag_matrix(app, tags);
  if (!matrix) return std::move(matrix).take_error();
  auto scores = score_tags(image_embedding, **matrix, num_tags, max_tags, threshold);
  if (!scores) return std::move(scores).take_error();
  return tag_scores_to_json(*scores);
}

}  // namespace korvo::ai
