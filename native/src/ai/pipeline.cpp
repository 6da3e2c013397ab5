/*
 * Processes one photo into an embedding, a hash, faces and tag scores, returned as one JSON
 * object. ai_process_photo first settles access, the tag matrix and the three models, then makes a
 * thumbnail and decodes it once. The image and detection jobs run side by side on the blocking
 * pool; face embedding waits for the detected boxes, and tag scoring uses the image embedding.
 * Jobs share the thumbnail and decoded picture through pointers to const, and each returns its own
 * result struct with its timings, so the only contention between them is for a model's lock.
 */
#include "ai/pipeline.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ai/face_box.h"
#include "ai/phash.h"
#include "ai/registry.h"
#include "ai/sface.h"
#include "ai/siglip.h"
#include "ai/yunet.h"
#include "base/data_folder.h"
#include "base/grant.h"
#include "base/log.h"
#include "base/runtime.h"
#include "decode/decode.h"
#include "image/image.h"

namespace korvo::ai {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;
using Thumbnail = std::shared_ptr<const std::vector<uint8_t>>;

Nanos since(Clock::time_point start) {
  return std::chrono::duration_cast<Nanos>(Clock::now() - start);
}

struct ImageOut {
  std::vector<float> embedding;
  // Kept as JSON because the hash can come from hash_json or, already as JSON, from ai_phash.
  ordered_json phash;
  Nanos lock_wait{0}, siglip{0}, phash_time{0};
};

struct DetectOut {
  std::vector<FaceBbox> faces;
  Nanos lock_wait{0}, yunet{0};
};

struct EmbedOut {
  // Starts as an empty array, so a photo without kept faces answers [] and not null.
  ordered_json faces = ordered_json::array();
  Nanos lock_wait{0}, sface{0};
};

// Starts `fn` on the blocking pool. The job owns everything it uses, so it may outlive the call
// that started it (the call gives up on it when another job failed).
template <class Fn>
auto start_job(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  // The job holds the promise, so it can still deliver after the caller has dropped the future. A
  // future obtained from a promise does not block in its destructor, unlike one from std::async,
  // which is what lets a caller return early.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  runtime::spawn_blocking([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      // Carried over to the waiting thread, where get() in join throws it again.
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

template <class R>
R join(std::future<R>& job) {
  try {
    // An error the job returned passes through unchanged; only a thrown exception gets the "Task
    // join error" text.
    return job.get();
  } catch (...) {
    return R(err("Task join error: " + runtime::describe_exception(std::current_exception())));
  }
}

// Runs `fn` with the model's session under the model's lock, noting how long the lock took.
// Another kind of model answers `not_single`.
template <class R, class Fn>
R with_session_timed(ModelHandle& handle, const char* not_single, Nanos& lock_wait, Fn fn) {
  // Taken before the lock is requested; the callback runs once it is held, so the difference is
  // the wait.
  const auto asked = Clock::now();
  return with_model<R>(handle, [&](LoadedModel& model) -> R {
    lock_wait = since(asked);
    auto* single = std::get_if<SingleModel>(&model);
    if (!single) return R(err(not_single));
    return fn(single->session);
  });
}

// The thumbnail decoded once for every step. A thumbnail that does not decode leaves it null, and
// each step then decodes the bytes itself and fails as it fails alone, in the same order.
struct Decoded {
  picture::Picture original;  // as decoded: what the hash reads
  picture::Picture expanded;  // the RGB form of a gray original
  const picture::Picture& rgb() const { return original.channels == 3 ? original : expanded; }
};
using SharedPicture = std::shared_ptr<const Decoded>;

SharedPicture decode_once(const std::vector<uint8_t>& bytes) {
  auto pic = decode::decode_sniffed(bytes);
  // Null is not an error here: it sends the jobs to their byte-based paths, which report the
  // failure.
  if (!pic) return nullptr;
  auto out = std::make_shared<Decoded>();
  out->original = std::move(*pic);
  // For a picture that already has 3 channels expanded stays empty, and rgb() returns the original
  // without a copy.
  if (out->original.channels != 3) out->expanded = picture::to_rgb(out->original);
  return out;
}

ordered_json hash_json(const PHash& hash) {
  ordered_json out = ordered_json::array();
  for (uint8_t b : hash) out.push_back(b);
  return out;
}

// The inputs are made before the model's lock is asked for, so the lock covers only inference.
Result<ImageOut> image_job(const std::shared_ptr<ModelHandle>& model, const Thumbnail& bytes,
                           const SharedPicture& decoded) {
  ImageOut out;
  // Has three states: empty when the thumbnail did not decode, an error when preparing the input
  // failed, or a ready tensor. The error is reported only inside the callback, so a wrong kind of
  // model is reported first.
  std::optional<Result<ort::Value>> input;
  std::optional<PHash> hash;
  if (decoded) {
    input.emplace(image_input(decoded->rgb()));
    const auto hashing = Clock::now();
    hash = phash_of_picture(decoded->original);
    out.phash_time = since(hashing);
  }
  return with_session_timed<Result<ImageOut>>(
      *model, "SigLIP model not loaded as single session", out.lock_wait,
      [&](ort::Session& session) -> Result<ImageOut> {
        const auto locked = Clock::now();
        auto embedding = !input    ? embed_image(session, *bytes)
                         : !*input ? Result<std::vector<float>>(err(input->error()))
                                   : embed_image_input(session, **input);
        if (!embedding) return std::move(embedding).take_error();
        // Measured from when the lock was held, so the wait is not included. Without a decoded
        // picture it also covers the decoding done by embed_image.
        out.siglip = since(locked);
        // Reached without a hash only when the shared decode gave null. The embedding comes first,
        // so its error wins over the hash's.
        if (!hash) {
          // On a copy: the hash consumes its input.
          const auto hashing = Clock::now();
          auto bytes_hash = ai_phash(std::vector<uint8_t>(*bytes));
          if (!bytes_hash) return std::move(bytes_hash).take_error();
          out.phash_time = since(hashing);
          out.phash = std::move(*bytes_hash);
        } else {
          out.phash = hash_json(*hash);
        }
        out.embedding = std::move(*embedding);
        // The struct is captured by reference, so without the move it would be copied. Its
        // lock_wait was set before this callback ran.
        return std::move(out);
      });
}

Result<DetectOut> detect_job(const std::shared_ptr<ModelHandle>& model, const Thumbnail& bytes,
                             const SharedPicture& decoded) {
  DetectOut out;
  std::optional<Result<DetectorInput>> input;
  // Uses the same three states as the input in image_job.
  if (decoded) input.emplace(detector_input(decoded->rgb()));
  return with_session_timed<Result<DetectOut>>(
      *model, "YuNet model not loaded as single session", out.lock_wait,
      [&](ort::Session& session) -> Result<DetectOut> {
        const auto locked = Clock::now();
        auto faces = !input    ? detect_faces(session, *bytes)
                     : !*input ? Result<std::vector<FaceBbox>>(err(input->error()))
                               : detect_in(session, **input);
        if (!faces) return std::move(faces).take_error();
        out.yunet = since(locked);
        out.faces = std::move(*faces);
        return std::move(out);
      });
}

// Every kept face or none: the first face that fails ends the job.
Result<EmbedOut> embed_job(const std::shared_ptr<ModelHandle>& model, const Thumbnail& bytes,
                           const SharedPicture& decoded, const std::vector<FaceBbox>& faces) {
  EmbedOut out;
  // Holds either nothing, when there is no decoded picture, or one entry per face at the same
  // index as in faces; the loop below relies on that.
  std::vector<Result<ort::Value>> inputs;
  if (decoded)
    for (const auto& face : faces) inputs.push_back(face_input(decoded->rgb(), face));
  const auto asked = Clock::now();
  return with_model<Result<EmbedOut>>(*model, [&](LoadedModel& loaded) -> Result<EmbedOut> {
    out.lock_wait = since(asked);
    const auto locked = Clock::now();
    // All faces run under one hold of the lock. The model kind is checked inside the loop, so an
    // empty face list would succeed with any kind.
    for (size_t i = 0; i < faces.size(); ++i) {
      auto* single = std::get_if<SingleModel>(&loaded);
      if (!single) return err("SFace model not loaded as single session");
      auto embedding = !decoded     ? face_embed(single->session, *bytes, faces[i])
                       : !inputs[i] ? Result<std::vector<float>>(err(inputs[i].error()))
                                    : embed_face_input(single->session, *inputs[i]);
      if (!embedding) return std::move(embedding).take_error();
      ordered_json values = ordered_json::array();
      for (float v : *embedding) values.push_back(v);
      out.faces.push_back(
          ordered_json{{"bbox", face_bbox_to_json(faces[i])}, {"embedding", std::move(values)}});
    }
    out.sface = since(locked);
    return std::move(out);
  });
}

std::string file_name_of(const std::string& path) {
  // Accepts both separators: "a/b\c.jpg" gives "c.jpg", and a path without one is returned whole.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string format_duration(Nanos d) {
  // A negative duration counts as 0 and prints as "0ns".
  const auto ns = uint64_t(d.count() < 0 ? 0 : d.count());
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  // Ordered from largest to smallest, because the loop takes the first unit that fits. The digits
  // are the number of zeros in size, which is the width of a full remainder.
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}};
  for (const auto& u : units) {
    if (ns < u.size) continue;
    std::string text = std::to_string(ns / u.size);
    if (const uint64_t rest = ns % u.size) {
      char frac[16];
      // Zero padding keeps the decimal place: 1050000 ns is 1 ms with a remainder of 50000, padded
      // to "050000", trimmed to "05" and printed as "1.05ms". Without it the result would read
      // 1.5.
      std::snprintf(frac, sizeof frac, "%0*llu", u.digits, static_cast<unsigned long long>(rest));
      std::string digits = frac;
      // The remainder is not 0 here, so there is a nonzero digit to stop at. Whole amounts skip
      // this block: 2000000 gives "2ms".
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text + u.name;
  }
  return std::to_string(ns) + "ns";
}

CmdResult ai_process_photo(const AppHandle& app, AiState& state, TagEmbeddingsState& tags,
                           const ProcessPhotoArgs& args) {
  auto data_dir = data_folder::or_resolved(app.paths.data_dir);
  if (!data_dir) return std::move(data_dir).take_error();
  const auto cache = data_folder::resize_cache(*data_dir);
  // The photo first: a path outside the grants is refused whatever else the call names.
  auto opened = std::make_shared<const grant::Decision>(
      grant::open(args.source_path, grant::Use::Read, grant::granted(app)));
  // A Failed verdict passes on purpose of this test and travels with the decision to
  // image::read_from; the other verdicts get the forbidden text.
  if (opened->verdict != grant::Verdict::Opened && opened->verdict != grant::Verdict::Failed)
    return err(grant::forbidden_text(args.source_path));

  // Needed whatever numTags is, so a missing matrix shows on the first photo.
  auto matrix = shared_tag_matrix(app, tags);
  if (!matrix) return std::move(matrix).take_error();

  // All three before any work, so a missing model fails before a thumbnail is made.
  auto siglip = get_model_from_arc(state, args.siglip_id);
  if (!siglip) return std::move(siglip).take_error();
  auto yunet = get_model_from_arc(state, args.yunet_id);
  if (!yunet) return std::move(yunet).take_error();
  auto sface = get_model_from_arc(state, args.sface_id);
  if (!sface) return std::move(sface).take_error();

  const auto t0 = Clock::now();
  auto thumb =
      runtime::run_blocking([source = args.source_path, mtime = args.mtime, cache, opened] {
        return image::thumbnail_cached(source, mtime, cache, image::read_from(*opened));
      });
  if (!thumb) return std::move(thumb).take_error();
  const Nanos resize = since(t0);
  // Moved into shared const storage, so both jobs read the same bytes without copying them.
  const Thumbnail bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*thumb));
  // Runs after resize was taken, so the decoding time counts towards step2_wall.
  const SharedPicture decoded = decode_once(*bytes);

  auto image =
      start_job([model = *siglip, bytes, decoded] { return image_job(model, bytes, decoded); });
  auto detect =
      start_job([model = *yunet, bytes, decoded] { return detect_job(model, bytes, decoded); });
  // Both jobs are already running. The image job is joined first, so its error is the one reported
  // if both fail, and returning then does not wait for the detection job.
  auto image_out = join(image);
  if (!image_out) return std::move(image_out).take_error();
  auto detect_out = join(detect);
  if (!detect_out) return std::move(detect_out).take_error();
  // Elapsed time less the earlier steps: with resize at 40 ms and 100 ms gone, this is 60 ms; if
  // step 3 ends at 130 ms, step3_wall is 30 ms. As the jobs overlap, it can be less than the sum
  // of their times.
  const Nanos step2_wall = since(t0) - resize;

  // Not-a-number confidences compare false and are dropped.
  std::vector<FaceBbox> kept;
  for (const auto& face : detect_out->faces)
    if (face.confidence >= args.face_threshold) kept.push_back(face);

  EmbedOut embedded;
  // With no kept face the job is skipped, so the SFace lock is not taken and its timings stay 0.
  if (!kept.empty()) {
    auto job = start_job(
        [model = *sface, bytes, decoded, kept] { return embed_job(model, bytes, decoded, kept); });
    auto out = join(job);
    if (!out) return std::move(out).take_error();
    embedded = std::move(*out);
  }
  const Nanos step3_wall = since(t0) - resize - step2_wall;

  const auto tagging = Clock::now();
  ordered_json tag_scores = ordered_json::array();
  // With 0 tags requested the scoring is skipped and tagScores is an empty array.
  if (args.num_tags != 0) {
    auto scores = score_tags(image_out->embedding, **matrix, args.num_tags, args.max_tags,
                             args.tag_threshold);
    if (!scores) return std::move(scores).take_error();
    tag_scores = tag_scores_to_json(*scores);
  }
  const Nanos tags_time = since(tagging);
  const Nanos total = since(t0);

  // Reached only when each step succeeded; n is the number of faces that passed the threshold, not
  // the number detected.
  log::info(
      kAiLog,
      "[ai_process] " + file_name_of(args.source_path) + " total=" + format_duration(total) +
          " | resize=" + format_duration(resize) + " siglip=" + format_duration(image_out->siglip) +
          "(lock=" + format_duration(image_out->lock_wait) + ") phash=" +
          format_duration(image_out->phash_time) + " yunet=" + format_duration(detect_out->yunet) +
          "(lock=" + format_duration(detect_out->lock_wait) +
          ") sface=" + format_duration(embedded.sface) +
          "(lock=" + format_duration(embedded.lock_wait) + ",n=" + std::to_string(kept.size()) +
          ") tags=" + format_duration(tags_time) + " | step2_wall=" + format_duration(step2_wall) +
          " step3_wall=" + format_duration(step3_wall));

  ordered_json embedding = ordered_json::array();
  for (float v : image_out->embedding) embedding.push_back(v);
  return ordered_json{{"embedding", std::move(embedding)},
                      {"phash", std::move(image_out->phash)},
                      {"faces", std::move(embedded.faces)},
                      {"tagScores", std::move(tag_scores)}};
}

}  // namespace korvo::ai
