// The AI managed states: loaded models by id, and the tag-embedding matrix.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace korvo::ai {

struct ModelHandle;  // defined by the model registry

// The lock is held only to copy, insert or remove a handle, never during a load or an inference.
struct ModelMap {
  std::shared_mutex lock;
  bool poisoned = false;  // guarded by `lock`
  std::map<std::string, std::shared_ptr<ModelHandle>> models;
};

struct AiState {
  std::shared_ptr<ModelMap> models = std::make_shared<ModelMap>();
};

// The tag matrix: rows of 768 values, row-major, shared read-only by every scoring.
using TagMatrix = std::shared_ptr<const std::vector<float>>;

struct TagEmbeddingsState {
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`
  TagMatrix matrix;       // empty until the first scoring loads it
};

// The text of a poisoned lock, after "Lock error: ".
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace korvo::ai
