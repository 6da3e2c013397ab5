/*
 * Builds model sessions from files or folders and keeps them in a shared map under an id made from
 * their path. A load first checks where the path leads, then builds the sessions with no lock
 * held, and takes the map's write lock just to swap the finished handle in. Lookups take the read
 * lock briefly and hand out a shared handle, whose own mutex guards the inference that follows. So
 * a slow load or inference does not block the map, and a model taken out of it lives until its
 * last user lets go.
 */
#include "ai/registry.h"

#include <sched.h>

#include <filesystem>
#include <system_error>

#include "ai/model_file.h"
#include "base/data_folder.h"
#include "base/grant.h"
#include "base/utf8.h"

namespace korvo::ai {
namespace fs = std::filesystem;
namespace {

std::string lock_error() {
  return std::string("Lock error: ") + kPoisonedLock;
}

// Runs `fn` on the map under its write lock; an exception inside poisons the lock (and
// propagates), as a holder that ended abnormally would.
template <class Fn>
Status write_map(ModelMap& map, Fn fn) {
  // The lock outlives the catch block below, so the poisoned flag is read and written only while
  // it is held.
  std::unique_lock lock(map.lock);
  if (map.poisoned) return err(lock_error());
  try {
    fn(map.models);
  } catch (...) {
    map.poisoned = true;
    log::error(kAiLog, "a model map change failed while holding its lock; it is now poisoned");
    throw;
  }
  return ok_status();
}

// The entries of a folder in listing order; entries that cannot be read are skipped.
Result<std::vector<fs::directory_entry>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(ec.message());
  std::vector<fs::directory_entry> out;
  // A folder that cannot be opened is an error, but a failure while advancing only ends the loop,
  // and the entries gathered so far are still returned as a success.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// The length test keeps prefix and suffix from sharing characters: without it "abc" would match
// the prefix "ab" with the suffix "bc".
bool starts_ends(const std::string& name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

std::string lossy_name(const fs::directory_entry& e) {
  return utf8::lossy(e.path().filename().native());
}

Result<ort::Session> build(const std::string& path, bool coreml) {
  const int threads = intra_threads();
  auto options = ort::SessionOptions::create();
  if (!options) return err("Session builder error: " + options.error());
  // A provider that cannot be registered is only logged; the same options are then used without
  // it. Failing to set the thread count, in contrast, ends the build.
  if (coreml) {
    if (auto s = options->append_provider("CoreML"); !s)
      log::warn(kAiLog, "CoreML execution provider not registered (" + s.error() +
                            "); running on the CPU provider");
  }
  if (auto s = options->set_intra_threads(threads); !s)
    return err("Thread config error: " + s.error());
  const std::string shown = utf8::quote_input(path);
  // The runtime reads the descriptor that was checked, never the path again.
  auto fd = model_file::open_checked(path);
  if (!fd) return err("Failed to load model from " + shown + ": " + fd.error());
  // `fd` stays in scope until the function returns, so the descriptor behind this path is still
  // open while the runtime reads the model.
  auto session = ort::Session::open(model_file::descriptor_path(fd->get()), *options);
  if (!session) return err("Failed to load model from " + shown + ": " + session.error());
  return session;
}

// The caption part whose file name begins with `prefix`: the first match in listing order.
Result<ort::Session> caption_part(const fs::path& dir, const std::string& dir_text,
                                  const std::string& prefix) {
  // Directory listing order is unspecified, so if a folder holds several files with the same
  // prefix, which one is picked can differ between systems. Keep one file per part.
  auto entries = list(dir);
  if (!entries) return err("Failed to read Florence-2 dir: " + entries.error());
  for (const auto& e : *entries) {
    if (!starts_ends(lossy_name(e), prefix, ".onnx")) continue;
    return build_session_cpu(utf8::lossy(e.path().native()));
  }
  return err("Florence-2 model file starting with '" + prefix + "' not found in " + dir_text);
}

Result<LoadedModel> load_caption(const fs::path& dir, const std::string& dir_text) {
  Florence2Model m;
  ort::Session* parts[] = {&m.vision_encoder, &m.embed_tokens, &m.encoder_model,
                           &m.decoder_model_merged};
  const char* prefixes[] = {"vision_encoder", "embed_tokens", "encoder_model",
                            "decoder_model_merged"};
  // `parts` and `prefixes` are matched by index and must be changed together. The first part that
  // fails ends the load, and the sessions already built are released with `m`.
  for (int i = 0; i < 4; ++i) {
    auto session = caption_part(dir, dir_text, prefixes[i]);
    if (!session) return std::move(session).take_error();
    *parts[i] = std::move(*session);
  }
  fs::path tok_path = dir / "tokenizer.json";
  if (!utf8::is_valid(tok_path.native())) return err("Invalid tokenizer path");
  auto tok = load_tokenizer(tok_path);
  if (!tok) return err("Failed to load Florence-2 tokenizer: " + tok.error());
  m.tokenizer = std::move(*tok);
  log::info(kAiLog, "ai_load_model: loaded Florence-2 pipeline from " + dir_text);
  return LoadedModel(std::move(m));
}

}  // namespace

// Example: "/data/models/clip.v2/model.onnx" becomes "clip-v2/model-onnx", and a bare "model.onnx"
// becomes "model-onnx". Paths that share their last two pieces get the same id, so loading the
// second replaces the first in the map. A trailing slash counts as an empty last piece:
// "models/florence/" gives "florence/", not the id of the path without the slash.
std::string model_id_from_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The loop runs one past the end so that the piece after the last separator is stored too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string id = pieces.size() >= 2
                       ? std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back())
                       : std::string(path);
  for (char& c : id)
    if (c == ' ' || c == '.') c = '-';
  return id;
}

// One processor is left free where there are at least three: 8 gives 7 and 3 gives 2, while 1 and
// 2 both give 1. An unknown or zero count gives 4.
int intra_threads_for(std::optional<unsigned> available) {
  if (!available || *available == 0) return 4;
  if (*available < 3) return 1;
  return static_cast<int>(*available - 1);
}

int intra_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call can fail, for example when the kernel's processor mask is larger than `cpu_set_t`;
  // the count is then treated as unknown.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return intra_threads_for(std::nullopt);
  return intra_threads_for(static_cast<unsigned>(CPU_COUNT(&set)));
}

Result<ort::Session> build_session(const std::string& path) {
  return build(path, true);
}

Result<ort::Session> build_session_cpu(const std::string& path) {
  return build(path, false);
}

// The kind of model is decided by the files present, and the order of the tests matters. A vision
// encoder file makes it a caption model even if "model.onnx" is there as well. Otherwise
// "model.onnx" with a tokenizer is a text model, and without one a single session.
Result<LoadedModel> load_directory_model(const fs::path& dir) {
  if (!utf8::is_valid(dir.native())) return err("Invalid directory path");
  const std::string dir_text = dir.native();
  auto entries = list(dir);
  if (!entries) return err("Failed to read directory: " + entries.error());
  for (const auto& e : *entries)
    if (starts_ends(lossy_name(e), "vision_encoder", ".onnx")) return load_caption(dir, dir_text);

  const fs::path model = dir / "model.onnx";
  const fs::path tok_path = dir / "tokenizer.json";
  std::error_code ec;
  // With an error code passed, a failed check reads as "not there" instead of throwing.
  const bool has_model = fs::exists(model, ec);
  const bool has_tokenizer = fs::exists(tok_path, ec);
  if (!has_model)
    return err("Directory " + utf8::quote_input(dir_text) +
               " does not contain recognized model files");
  if (!utf8::is_valid(model.native())) return err("Invalid model path");
  if (has_tokenizer) {
    auto session = build_session_cpu(model.native());
    if (!session) return std::move(session).take_error();
    if (!utf8::is_valid(tok_path.native())) return err("Invalid tokenizer path");
    auto tok = load_tokenizer(tok_path);
    if (!tok) return err("Failed to load tokenizer: " + tok.error());
    return LoadedModel(SiglipTextModel{std::move(*session), std::move(*tok)});
  }
  auto session = build_session(model.native());
  if (!session) return std::move(session).take_error();
  return LoadedModel(SingleModel{std::move(*session)});
}

// Searches depth first and stops at the first hit. A folder that cannot be listed counts as
// holding no models.
bool has_model_files(const fs::path& dir) {
  auto entries = list(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    std::error_code ec;
    // The link itself is examined, not its target, so a link back to a parent folder cannot cause
    // endless recursion. A link whose own name ends in ".onnx" reaches the branch below and counts
    // as a model file.
    if (e.symlink_status(ec).type() == fs::file_type::directory) {
      if (has_model_files(e.path())) return true;
    } else if (e.path().extension() == ".onnx") {
      return true;
    }
  }
  return false;
}

// The read lock covers only the lookup. The returned share keeps the model alive even if another
// thread unloads or replaces it during an inference.
Result<std::shared_ptr<ModelHandle>> get_model_from_arc(AiState& state, const std::string& id) {
  ModelMap& map = *state.models;
  std::shared_lock lock(map.lock);
  if (map.poisoned) return err(lock_error());
  auto it = map.models.find(id);
  if (it == map.models.end()) return err("Model '" + id + "' not loaded");
  return it->second;
}

CmdResult ai_models_path(const AppHandle& app) {
  const fs::path models = data_folder::models(app.paths.data_dir);
  std::error_code ec;
  // Existence alone is not enough: a models folder without any model file falls through to the
  // bundled resources.
  if (fs::exists(models, ec) && has_model_files(models)) {
    if (!utf8::is_valid(models.native())) return err("Models data path contains invalid UTF-8");
    return models.native();
  }
  const fs::path fallback = app.paths.resource_dir / "models";
  if (!utf8::is_valid(fallback.native())) return err("Resource path contains invalid UTF-8");
  return fallback.native();
}

bool is_model_location(const AppHandle& app, const std::string& model_path) {
  std::vector<fs::path> roots = {data_folder::models(app.paths.data_dir), app.paths.resource_dir,
                                 app.paths.resource_dir / "models"};
  std::error_code ec;
  // Where the path really leads: a link inside a root may point anywhere. A path that does not
  // exist is judged as written (its load then fails as a missing file does).
  fs::path real = fs::weakly_canonical(model_path, ec);
  // A path that cannot be resolved is refused, not judged by its spelling.
  if (ec) return false;
  for (const fs::path& root : roots) {
    // An empty or relative root would be resolved against the current directory and admit whatever
    // lies there, so it is skipped.
    if (root.empty() || !root.is_absolute()) continue;
    // The root is resolved like the path; otherwise a root reached through a link would never
    // match.
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) continue;
    if (grant::within(real.native(), real_root.native())) return true;
  }
  return false;
}

CmdResult ai_load_model(const AppHandle& app, AiState& state, const std::string& model_path) {
  const std::string id = model_id_from_path(model_path);
  if (!is_model_location(app, model_path))
    return err("Failed to load model from " + utf8::quote_input(model_path) + ": " +
               kOutsideModelFolders);
  std::error_code ec;
  // Runs before the map is locked, so other models stay usable during a long load, and a failed
  // load leaves the map as it was.
  Result<LoadedModel> model = [&]() -> Result<LoadedModel> {
    if (fs::is_directory(model_path, ec)) return load_directory_model(model_path);
    // The text "siglip" anywhere in the path, folder names included, selects the CPU-only session.
    auto session = model_path.find("siglip") != std::string::npos ? build_session_cpu(model_path)
                                                                  : build_session(model_path);
    if (!session) return std::move(session).take_error();
    return LoadedModel(SingleModel{std::move(*session)});
  }();
  if (!model) return std::move(model).take_error();
  auto handle = std::make_shared<ModelHandle>(std::move(*model));
  std::shared_ptr<ModelHandle> previous;  // released after the lock
  {
    Status written = write_map(*state.models, [&](auto& models) {
      // A new id creates an empty slot, so `previous` ends up null; for a known id it receives the
      // old handle.
      auto& slot = models[id];
      previous = std::move(slot);
      slot = std::move(handle);
    });
    if (!written) return std::move(written).take_error();
  }
  log::info(kAiLog, "ai_load_model: loaded " + id);
  return id;
}

CmdResult ai_unload_model(AiState& state, const std::string& model_id) {
  // Declared outside the block because destroying the last share frees the sessions, which should
  // not happen while the map is locked. An id that is not in the map leaves this null and the call
  // still succeeds.
  std::shared_ptr<ModelHandle> removed;  // released after the lock
  {
    Status written = write_map(*state.models, [&](auto& models) {
      if (auto it = models.find(model_id); it != models.end()) {
        removed = std::move(it->second);
        models.erase(it);
      }
    });
    if (!written) return std::move(written).take_error();
  }
  log::info(kAiLog, "ai_unload_model: unloaded " + model_id);
  return nullptr;
}

}  // namespace korvo::ai
