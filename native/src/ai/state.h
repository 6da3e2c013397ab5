// The AI managed states: loaded models by id, and the tag-embedding matrix.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace korvo::ai {

struct LoadedModel;  // defined by the model registry

struct ModelMap {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<LoadedModel>> models;
};

struct AiState {
  std::shared_ptr<ModelMap> models = std::make_shared<ModelMap>();
};

struct TagMatrix {
  size_t rows = 0;
  size_t dim = 0;
  std::vector<float> values;  // rows * dim, row-major
};

struct TagEmbeddingsState {
  std::mutex mutex;
  std::optional<TagMatrix> matrix;  // loaded on first use
};

}  // namespace korvo::ai
