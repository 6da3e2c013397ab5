// Model sessions and the model registry: models are loaded once by path and used by id.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/ort.h"
#include "ai/state.h"
#include "ai/tokenizer.h"
#include "base/app_handle.h"
#include "base/log.h"
#include "base/result.h"

namespace korvo::ai {

inline constexpr const char* kAiLog = "korvo_lib::ai";

// One session: image embedding, the photo pipeline, the face models.
struct SingleModel {
  ort::Session session;
};

// The image-text model's text side.
struct SiglipTextModel {
  ort::Session session;
  Tokenizer tokenizer;
};

// The caption pipeline.
struct Florence2Model {
  ort::Session vision_encoder;
  ort::Session embed_tokens;
  ort::Session encoder_model;
  ort::Session decoder_model_merged;
  Tokenizer tokenizer;
};

using LoadedModel = std::variant<SingleModel, SiglipTextModel, Florence2Model>;

// A loaded model behind its own lock, held for a whole inference.
struct ModelHandle {
  explicit ModelHandle(LoadedModel m) : model(std::move(m)) {}
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`; set when an inference ended abnormally
  LoadedModel model;
};

// The last two pieces of the path joined by "/", blanks and dots replaced by "-".
std::string model_id_from_path(std::string_view path);

// The intra-op thread count for `available` processors (absent when unknown).
int intra_threads_for(std::optional<unsigned> available);
// The same for the processors this process may run on.
int intra_threads();

// A session with the CoreML provider, which is skipped with a warning where it cannot be
// registered (always on Linux), so the session runs on the CPU provider.
Result<ort::Session> build_session(const std::string& path);
// A session on the CPU provider only.
Result<ort::Session> build_session_cpu(const std::string& path);

Result<LoadedModel> load_directory_model(const std::filesystem::path& dir);

// Whether the tree holds a file with the extension "onnx"; symbolic links to folders are not
// followed.
bool has_model_files(const std::filesystem::path& dir);

// A new share of the model's handle, or "Model '<id>' not loaded".
Result<std::shared_ptr<ModelHandle>> get_model_from_arc(AiState& state, const std::string& id);

// Runs `fn` with the model locked. An exception leaving `fn` poisons the model's lock (and
// propagates); later calls answer "Lock error: poisoned lock: ...".
template <class R, class Fn>
R with_model(ModelHandle& handle, Fn fn) {
  std::lock_guard lock(handle.mutex);
  if (handle.poisoned) return R(err(std::string("Lock error: ") + kPoisonedLock));
  try {
    return fn(handle.model);
  } catch (...) {
    handle.poisoned = true;
    log::error(kAiLog, "an inference failed while holding its model's lock; it is now poisoned");
    throw;
  }
}

// Runs `fn` on the session of a model loaded as one session, under the model's lock; another
// kind answers "Model '<id>' not loaded as single session".
template <class Fn>
CmdResult with_single_session(AiState& state, const std::string& model_id, Fn fn) {
  auto handle = get_model_from_arc(state, model_id);
  if (!handle) return std::move(handle).take_error();
  return with_model<CmdResult>(**handle, [&](LoadedModel& model) -> CmdResult {
    auto* single = std::get_if<SingleModel>(&model);
    if (!single) return err("Model '" + model_id + "' not loaded as single session");
    return fn(single->session);
  });
}

CmdResult ai_models_path(const AppHandle& app);
// Models load only from the models folder or the program's resources, wherever links lead.
inline constexpr const char* kOutsideModelFolders =
    "models are loaded only from the models folder or the program's resources";
bool is_model_location(const AppHandle& app, const std::string& model_path);
CmdResult ai_load_model(const AppHandle& app, AiState& state,
                        const std::string& model_path);  // heavy
CmdResult ai_unload_model(AiState& state, const std::string& model_id);

}  // namespace korvo::ai
