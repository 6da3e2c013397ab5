/*
 * Turns an encoded picture into a caption by running four model sessions in turn. The picture goes
 * through the vision encoder and a fixed prompt through the token embedding; the two results are
 * joined into one sequence for the text encoder, whose hidden states feed a decoding loop. In that
 * loop the present tensors of one run become the past tensors of the next, and the id just chosen
 * is embedded as the next input, so a step cannot start before the one ahead of it has finished.
 * Failures come back as error results whose text tells which stage stopped.
 */
#include "ai/florence2.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ai/preprocess.h"
#include "ai/registry.h"
#include "base/log.h"
#include "base/utf8.h"
#include "decode/decode.h"
#include "decode/resample.h"

namespace korvo::ai {
namespace {

constexpr size_t kKvRow = size_t(kAttentionHeads * kHeadSize);  // values per cached position

// Writes a shape for error messages: {1, 12, 5, 64} becomes [1, 12, 5, 64], and an empty shape
// becomes [].
std::string dims_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The first output of a run, which must be there.
Result<ort::FloatView> first_floats(const std::vector<ort::Value>& outputs) {
  // Checked before indexing, since outputs[0] on an empty vector is undefined behaviour.
  if (outputs.empty()) return err("the model has no output");
  return outputs[0].read_floats();
}

// Runs a session with one value given to its first declared input.
Result<std::vector<ort::Value>> run_first_input(const ort::Session& session,
                                                const ort::Value& value) {
  // The input is addressed by whatever name the model declares first, so this works for models
  // whose input names differ. It suits only sessions that can run on a single input.
  if (session.input_names().empty()) return err("the model declares no input");
  const ort::NamedInput inputs[] = {{session.input_names()[0], &value}};
  return session.run(inputs);
}

// Matches a name to an output by position, so both lists must be in the same order. The pointer
// returned points into the caller's outputs and is valid only while they live; a name that is
// absent gives null, which the callers turn into an error.
const ort::Value* find_output(std::span<const ort::Value> outputs,
                              std::span<const std::string> names, const std::string& name) {
  // Stops at the shorter of the two lists, so a run that yields fewer outputs than there are names
  // is not indexed past its end.
  for (size_t i = 0; i < names.size() && i < outputs.size(); ++i)
    if (names[i] == name) return &outputs[i];
  return nullptr;
}

// Refuses a float output that does not hold exactly rows x width values.
Status check_count(const ort::FloatView& view, size_t rows, size_t width) {
  // Compares the total count rather than the shape, so callers can append or reshape the values as
  // rows of the given width. For 10 rows of 768 the output must hold 7680 values, which also rules
  // out a second batch entry.
  if (view.values.size() != rows * width)
    return err("the output " + dims_text(view.shape) + " holds " +
               std::to_string(view.values.size()) + " values, not " + std::to_string(rows) + " x " +
               std::to_string(width));
  return ok_status();
}

// The token-embedding model's output for one id.
Result<std::vector<float>> embed_id(const ort::Session& embed_tokens, int64_t id,
                                    const std::string& tensor_failed, const std::string& run_failed,
                                    const std::string& extract_failed) {
  // One batch entry with one position. The three message prefixes let the decoding loop tell a
  // failure on the start token from one on a later token.
  const int64_t shape[] = {1, 1};
  auto tensor = ort::Value::int64s(std::span<const int64_t>(&id, 1), shape);
  if (!tensor) return err(tensor_failed + tensor.error());
  auto outputs = run_first_input(embed_tokens, *tensor);
  if (!outputs) return err(run_failed + outputs.error());
  auto values = first_floats(*outputs);
  if (!values) return err(extract_failed + values.error());
  // Copied into a vector because the run's outputs end with this function, while the decoding loop
  // needs the embedding for its next step.
  return std::vector<float>(values->values.begin(), values->values.end());
}

// The decoder's inputs in the order it is given them: the four fixed ones, then per layer the
// decoder key and value and the encoder key and value.
const std::vector<std::string>& decoder_input_names() {
  // Built once, on the first call, and shared afterwards. With 6 layers the list has 4 + 6 x 4 =
  // 28 names. The decoding loop pairs names and tensors by index, so a change of order here must
  // be made there too.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"inputs_embeds", "encoder_hidden_states",
                                  "encoder_attention_mask", "use_cache_branch"};
    for (size_t i = 0; i < kDecoderLayers; ++i) {
      const std::string p = "past_key_values." + std::to_string(i);
      for (const char* part : {".decoder.key", ".decoder.value", ".encoder.key", ".encoder.value"})
        n.push_back(p + part);
    }
    return n;
  }();
  return names;
}

// Builds the output name that matches a past input: layer 3 with ".decoder.key" gives
// "present.3.decoder.key".
std::string present_name(size_t layer, const char* part) {
  return "present." + std::to_string(layer) + part;
}

// The scores of the last position of the "logits" output [1, T, V].
Result<std::vector<float>> last_logits(std::span<const ort::Value> outputs,
                                       std::span<const std::string> names) {
  // Only the last position matters for choosing the next id. The first run may answer for several
  // positions, later runs are fed the embedding of a single id.
  const ort::Value* logits = find_output(outputs, names, "logits");
  if (!logits) return err("the decoder has no output named 'logits'");
  auto view = logits->read_floats();
  if (!view) return std::move(view).take_error();
  const auto& shape = view->shape;
  if (shape.size() < 3)
    return err("logits " + dims_text(shape) + " have fewer than three dimensions");
  const size_t t = size_t(shape[1]);
  const size_t v = size_t(shape[2]);
  // Must come before the division below, which would otherwise divide by zero.
  if (t == 0) return err("logits " + dims_text(shape) + " hold no position");
  // Dividing the count by T instead of multiplying T by V keeps the test clear of overflow. It
  // guarantees that the slice taken next lies inside the values.
  if (view->values.size() / t < v)
    return err("logits " + dims_text(shape) + " hold " + std::to_string(view->values.size()) +
               " values, fewer than T x V");
  // With T = 4 and V = 10 this takes 10 values from offset 30, the fourth row.
  auto last = view->values.subspan((t - 1) * v, v);
  return std::vector<float>(last.begin(), last.end());
}

// Reads the present tensors of every layer for one side ("decoder" or "encoder").
Result<KvCache> read_presents(std::span<const ort::Value> outputs,
                              std::span<const std::string> names, const char* key_part,
                              const char* value_part) {
  // Fails on the first tensor that is missing or unreadable, so a returned cache always has a key
  // and a value for each of the 6 layers.
  KvCache cache;
  cache.pairs.reserve(kDecoderLayers);
  for (size_t i = 0; i < kDecoderLayers; ++i) {
    auto key = extract_kv(outputs, names, present_name(i, key_part));
    if (!key) return std::move(key).take_error();
    auto value = extract_kv(outputs, names, present_name(i, value_part));
    if (!value) return std::move(value).take_error();
    // Overwritten for each layer, so the last layer's key decides the length. The cache keeps one
    // length for all pairs and relies on the layers agreeing.
    cache.seq_len = key->seq_len;
    cache.pairs.push_back({std::move(key->values), std::move(value->values)});
  }
  return cache;
}

}  // namespace

// The pairs must exist even before anything is cached, because the decoding loop indexes all 6 of
// them on its first step.
KvCache new_kv_cache() {
  KvCache cache;
  cache.pairs.resize(kDecoderLayers);
  return cache;
}

// Gives the decoder a past tensor of the rank it expects, whether or not anything is cached yet. A
// length of 0 ignores the values passed in.
Result<ort::Value> make_kv_tensor(std::span<const float> values, int64_t seq_len) {
  if (seq_len == 0) {
    // One position of zeros, 12 x 64 = 768 floats, takes the place of an empty tensor. On the
    // first decoding step the cache flag is false and all 24 past tensors are made this way.
    const std::vector<float> zeros(kKvRow, 0.0f);
    const int64_t shape[] = {1, kAttentionHeads, 1, kHeadSize};
    auto tensor = ort::Value::floats(zeros, shape);
    if (!tensor) return err("Failed to create empty KV tensor: " + tensor.error());
    return tensor;
  }
  const int64_t shape[] = {1, kAttentionHeads, seq_len, kHeadSize};
  auto tensor = ort::Value::floats(values, shape);
  if (!tensor) return err("Failed to create KV tensor: " + tensor.error());
  return tensor;
}

// Copies the values out of the run, so they can outlive its outputs and be fed to the next one.
// The message carries the tensor's name, which tells the layer and side that failed.
Result<KvValues> extract_kv(std::span<const ort::Value> outputs, std::span<const std::string> names,
                            const std::string& name) {
  const ort::Value* output = find_output(outputs, names, name);
  if (!output) return err("Failed to extract " + name + ": the decoder has no such output");
  auto view = output->read_floats();
  if (!view) return err("Failed to extract " + name + ": " + view.error());
  // The length is read from shape[2], so a shorter shape has to be refused first.
  if (view->shape.size() < 3)
    return err("Failed to extract " + name + ": the output " + dims_text(view->shape) +
               " has fewer than three dimensions");
  return KvValues{std::vector<float>(view->values.begin(), view->values.end()), view->shape[2]};
}

// Works on a copy of the logits. The penalty comes before the ban, so a banned id ends at minus
// infinity whatever its penalised score was.
StepChoice score_step(std::span<const float> logits, std::span<const uint32_t> generated) {
  StepChoice out;
  out.scores.assign(logits.begin(), logits.end());
  auto& scores = out.scores;
  const size_t v = scores.size();
  for (uint32_t id : generated) {
    // An id without a score is skipped, since indexing with it would run past the end.
    if (id >= v) continue;
    float& s = scores[id];
    // The sign decides the operation so that the score always drops: 2.4 becomes about 2.0, and
    // -1.0 becomes about -1.2. Dividing a negative score would raise it instead. An id generated
    // twice goes through this twice, so 2.88 ends near 2.0.
    s = s > 0.0f ? s / kRepetitionPenalty : s * kRepetitionPenalty;
  }
  const size_t n = generated.size();
  // An earlier pair with a follower needs at least three ids. For 5, 7, 9, 5, 7 the last pair is
  // 5, 7; it matches at k = 0, so 9 is banned and the trigram 5, 7, 9 cannot appear again.
  if (n >= 3) {
    const uint32_t a = generated[n - 2];
    const uint32_t b = generated[n - 1];
    // The bound k + 2 < n leaves out the last pair itself, which has no follower yet. Overlapping
    // matches count: after 4, 4, 4 the id 4 is banned.
    for (size_t k = 0; k + 2 < n; ++k)
      if (generated[k] == a && generated[k + 1] == b && generated[k + 2] < v)
        scores[generated[k + 2]] = -std::numeric_limits<float>::infinity();
  }
  float best = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < v; ++i) {
    // The strict comparison keeps the lowest id on a tie. It is also false for NaN and for minus
    // infinity, so neither can be chosen, and id stays 0 if no score passes.
    if (scores[i] > best) {
      best = scores[i];
      out.id = uint32_t(i);
    }
  }
  return out;
}

// Runs one decoder step per id. The first step computes everything from the start embedding and
// the encoder states; later steps send only the newest embedding and rely on the cached keys and
// values for what came before.
Result<std::vector<uint32_t>> autoregressive_decode(const ort::Session& embed_tokens,
                                                    const ort::Session& decoder,
                                                    std::span<const float> encoder_hidden,
                                                    int64_t seq_len, int64_t hidden) {
  // Checked first because hidden is a divisor below and a negative seq_len would turn into a huge
  // mask size when cast.
  if (hidden <= 0 || seq_len < 0)
    return err("Decoder input of " + std::to_string(seq_len) + " positions of " +
               std::to_string(hidden) + " values cannot be decoded");
  size_t decoder_runs = 0;
  size_t embed_runs = 0;
  std::vector<uint32_t> generated;
  // Both ways of ending the loop go through here, so the run counts are logged either way. It
  // moves the ids out, so it may only be called as the function returns.
  auto finish = [&]() -> Result<std::vector<uint32_t>> {
    log::debug(kFlorence2Log, "florence2: " + std::to_string(generated.size()) + " ids from " +
                                  std::to_string(decoder_runs) + " decoder runs and " +
                                  std::to_string(embed_runs) + " token-embedding runs");
    return std::move(generated);
  };

  ++embed_runs;
  auto embedding = embed_id(embed_tokens, kDecoderStartId, "Failed to create start token tensor: ",
                            "Embed start token failed: ", "Failed to extract start embedding: ");
  if (!embedding) return std::move(embedding).take_error();
  std::vector<float> current = std::move(*embedding);

  KvCache decoder_cache = new_kv_cache();
  KvCache encoder_cache = new_kv_cache();
  bool use_cache = false;
  // All ones: the encoder sequence has no padding, so the decoder may attend to each of its
  // positions.
  const std::vector<int64_t> mask(size_t(seq_len), 1);
  const auto& input_names = decoder_input_names();
  const std::vector<std::string>& output_names = decoder.output_names();

  for (size_t step = 0; step < kMaxDecodeSteps; ++step) {
    // The tensors are rebuilt for each step and pushed in the order of decoder_input_names:
    // embeddings, encoder states, mask, flag, then four per layer.
    std::vector<ort::Value> values;
    values.reserve(input_names.size());
    // The number of positions follows from the embedding's size: 768 values with a hidden size of
    // 768 give the shape [1, 1, 768].
    const int64_t embeds_shape[] = {1, int64_t(current.size()) / hidden, hidden};
    auto embeds = ort::Value::floats(current, embeds_shape);
    if (!embeds) return err("Failed to create decoder embeds tensor: " + embeds.error());
    values.push_back(std::move(*embeds));
    const int64_t hidden_shape[] = {1, seq_len, hidden};
    auto states = ort::Value::floats(encoder_hidden, hidden_shape);
    if (!states) return err("Failed to create encoder hidden tensor: " + states.error());
    values.push_back(std::move(*states));
    const int64_t mask_shape[] = {1, seq_len};
    auto attention = ort::Value::int64s(mask, mask_shape);
    if (!attention) return err("Failed to create encoder attention tensor: " + attention.error());
    values.push_back(std::move(*attention));
    // Tells the merged decoder whether the past tensors hold real data. It must be 0 on the first
    // step, where they are only zero placeholders.
    const uint8_t flag = use_cache ? 1 : 0;
    const int64_t flag_shape[] = {1};
    auto branch = ort::Value::bools(std::span<const uint8_t>(&flag, 1), flag_shape);
    if (!branch) return err("Failed to create use_cache tensor: " + branch.error());
    values.push_back(std::move(*branch));
    // The length comes from seq_len and not from encoder_cache, because the encoder keys and
    // values cover exactly the encoder's positions. Zero selects the placeholder tensors.
    const int64_t encoder_len = use_cache ? seq_len : 0;
    for (size_t i = 0; i < kDecoderLayers; ++i) {
      const KvPair& own = decoder_cache.pairs[i];
      const KvPair& cross = encoder_cache.pairs[i];
      // The order key, value, encoder key, encoder value must match the names built for each
      // layer. Pointers are used so that the cached vectors are not copied into the pairs.
      for (auto [data, len] :
           {std::pair{&own.key, decoder_cache.seq_len},
            std::pair{&own.value, decoder_cache.seq_len}, std::pair{&cross.key, encoder_len},
            std::pair{&cross.value, encoder_len}}) {
        auto tensor = make_kv_tensor(*data, len);
        if (!tensor) return std::move(tensor).take_error();
        values.push_back(std::move(*tensor));
      }
    }
    // Filled only once values is complete, because the inputs hold pointers to its elements and a
    // later reallocation would leave them dangling.
    std::vector<ort::NamedInput> inputs;
    inputs.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) inputs.push_back({input_names[i], &values[i]});

    ++decoder_runs;
    auto outputs = decoder.run(inputs);
    if (!outputs) return err("Decoder failed: " + outputs.error());
    auto scores = last_logits(*outputs, output_names);
    if (!scores) return err("Failed to extract logits: " + scores.error());
    // The history passed in never holds the end id, since the loop returns before storing it. The
    // end id is therefore neither penalised nor banned.
    const uint32_t next = score_step(*scores, generated).id;

    auto own = read_presents(*outputs, output_names, ".decoder.key", ".decoder.value");
    if (!own) return std::move(own).take_error();
    std::optional<KvCache> cross;
    // The encoder side is read from the first run only. The encoder states stay the same for the
    // whole caption, so these keys and values remain valid for all later steps.
    if (!use_cache) {
      auto read = read_presents(*outputs, output_names, ".encoder.key", ".encoder.value");
      if (!read) return std::move(read).take_error();
      cross = std::move(*read);
    }

    // An end id on the first step gives an empty list and a warning, not an error.
    if (next == kDecoderEndId) {
      if (generated.empty())
        log::warn(kFlorence2Log,
                  "florence2: EOS on first decode step \xE2\x80\x94 model may be broken");
      return finish();
    }
    generated.push_back(next);
    // The cache is replaced, not appended to: the present tensors are taken as the whole past for
    // the next step.
    decoder_cache = std::move(*own);
    if (cross) {
      encoder_cache = std::move(*cross);
      // Set together with the encoder cache, so the flag is never true while that cache is still
      // empty.
      use_cache = true;
    }

    ++embed_runs;
    auto following = embed_id(embed_tokens, int64_t(next), "Failed to create next token tensor: ",
                              "Embed next token failed: ", "Failed to extract next embedding: ");
    if (!following) return std::move(following).take_error();
    current = std::move(*following);
  }
  return finish();
}

// Carries one picture through all stages. The hidden size and the number of picture positions come
// from the vision output, and the later outputs are checked against them before their values are
// used.
Result<std::string> describe(const ort::Session& vision_encoder, const ort::Session& embed_tokens,
                             const ort::Session& encoder, const ort::Session& decoder,
                             const Tokenizer& tokenizer, std::span<const uint8_t> image_bytes) {
  auto decoded = decode::decode_sniffed(image_bytes);
  if (!decoded) return err("Failed to decode image: " + decoded.error());
  picture::Picture pic = picture::to_rgb(std::move(*decoded));
  // Resized straight to the square, so the aspect ratio is not kept. A picture already 768 x 768
  // skips the resampling.
  if (pic.width != kFlorence2Side || pic.height != kFlorence2Side)
    pic = resample::resize(pic, kFlorence2Side, kFlorence2Side, resample::Filter::Lanczos3);
  // The pixel tensor needs 3 x 768 x 768 = 1769472 floats, one colour plane after the other, which
  // is why the picture is brought to RGB and to this size first.
  const std::vector<float> pixels =
      to_chw_normalized(pic, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
  const int64_t pixel_shape[] = {1, 3, kFlorence2Side, kFlorence2Side};
  auto pixel_tensor = ort::Value::floats(pixels, pixel_shape);
  if (!pixel_tensor) return err("Failed to create pixel tensor: " + pixel_tensor.error());

  auto vision = run_first_input(vision_encoder, *pixel_tensor);
  if (!vision) return err("Vision encoder failed: " + vision.error());
  auto features = first_floats(*vision);
  if (!features) return err("Failed to extract image features: " + features.error());
  if (features->shape.size() < 3)
    return err("Failed to extract image features: the output " + dims_text(features->shape) +
               " has fewer than three dimensions");
  // An output of shape [1, 10, 768] gives a hidden size of 768 and 10 positions.
  const int64_t hidden = features->shape.back();
  if (hidden <= 0) return err("Failed to extract image features: the hidden size is 0");
  const size_t positions = size_t(features->shape[1]);
  if (auto s = check_count(*features, positions, size_t(hidden)); !s)
    return err("Failed to extract image features: " + s.error());

  auto ids = tokenizer_encode(tokenizer, kCaptionPrompt, false);
  if (!ids) return err("Tokenization failed: " + ids.error());
  const std::vector<int64_t> prompt(ids->begin(), ids->end());
  const int64_t prompt_shape[] = {1, int64_t(prompt.size())};
  auto prompt_tensor = ort::Value::int64s(prompt, prompt_shape);
  if (!prompt_tensor) return err("Failed to create prompt tensor: " + prompt_tensor.error());
  auto embedded = run_first_input(embed_tokens, *prompt_tensor);
  if (!embedded) return err("Embed tokens failed: " + embedded.error());
  auto prompt_embeds = first_floats(*embedded);
  if (!prompt_embeds) return err("Failed to extract prompt embeddings: " + prompt_embeds.error());
  // The prompt's embeddings must be as wide as the picture's features, or the joined rows below
  // would be misaligned.
  if (auto s = check_count(*prompt_embeds, prompt.size(), size_t(hidden)); !s)
    return err("Failed to extract prompt embeddings: " + s.error());

  // Picture rows come first and prompt rows follow. Both are row-major with the same width, so
  // plain appending forms one matrix: 10 picture positions and 5 prompt ids give 15 rows.
  const size_t seq_len = positions + prompt.size();
  std::vector<float> encoder_input;
  encoder_input.reserve(seq_len * size_t(hidden));
  encoder_input.insert(encoder_input.end(), features->values.begin(), features->values.end());
  encoder_input.insert(encoder_input.end(), prompt_embeds->values.begin(),
                       prompt_embeds->values.end());
  const int64_t input_shape[] = {1, int64_t(seq_len), hidden};
  auto input_tensor = ort::Value::floats(encoder_input, input_shape);
  if (!input_tensor) return err("Failed to create encoder input tensor: " + input_tensor.error());
  const std::vector<int64_t> mask(seq_len, 1);
  const int64_t mask_shape[] = {1, int64_t(seq_len)};
  auto mask_tensor = ort::Value::int64s(mask, mask_shape);
  if (!mask_tensor) return err("Failed to create attention mask tensor: " + mask_tensor.error());

  // This model takes two inputs, so they are given by name instead of through run_first_input.
  const ort::NamedInput encoder_inputs[] = {{"inputs_embeds", &*input_tensor},
                                            {"attention_mask", &*mask_tensor}};
  auto encoded = encoder.run(encoder_inputs);
  if (!encoded) return err("Encoder failed: " + encoded.error());
  const ort::Value* state = find_output(*encoded, encoder.output_names(), "last_hidden_state");
  if (!state)
    return err(
        "Failed to extract encoder hidden state: the encoder has no output named "
        "'last_hidden_state'");
  auto hidden_values = state->read_floats();
  if (!hidden_values)
    return err("Failed to extract encoder hidden state: " + hidden_values.error());
  // The decoding loop reads these values as seq_len rows of the hidden size, so the count must
  // match exactly.
  if (auto s = check_count(*hidden_values, seq_len, size_t(hidden)); !s)
    return err("Failed to extract encoder hidden state: " + s.error());

  auto generated =
      autoregressive_decode(embed_tokens, decoder, hidden_values->values, int64_t(seq_len), hidden);
  if (!generated) return std::move(generated).take_error();
  auto text = tokenizer_decode(tokenizer, *generated, true);
  if (!text) return err("Detokenization failed: " + text.error());
  return std::string(utf8::trim_white_space(*text));
}

// Looks the model up by id and runs the caption inside with_model, which hands over the loaded
// model. An unknown id and a model of another type both end as errors.
CmdResult ai_describe(AiState& state, const std::string& model_id,
                      const std::vector<uint8_t>& image_bytes) {
  auto handle = get_model_from_arc(state, model_id);
  if (!handle) return std::move(handle).take_error();
  return with_model<CmdResult>(**handle, [&](LoadedModel& model) -> CmdResult {
    // LoadedModel is a variant, and get_if gives null when it holds another kind of model.
    auto* caption = std::get_if<Florence2Model>(&model);
    if (!caption) return err("Model '" + model_id + "' not loaded as Florence2 pipeline");
    auto text = describe(caption->vision_encoder, caption->embed_tokens, caption->encoder_model,
                         caption->decoder_model_merged, caption->tokenizer, image_bytes);
    if (!text) return std::move(text).take_error();
    return *text;
  });
}

}  // namespace korvo::ai
