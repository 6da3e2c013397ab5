// The per-photo analysis pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "ai/state.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::ai {

struct ProcessPhotoArgs {
  std::string source_path;
  std::string mtime;
  std::string siglip_id;
  std::string yunet_id;
  std::string sface_id;
  float face_threshold = 0;
  uint64_t num_tags = 0;
  float tag_threshold = 0;
  uint64_t max_tags = 0;
};

CmdResult ai_process_photo(const AppHandle& app, AiState& state, TagEmbeddingsState& tags,
                           const ProcessPhotoArgs& args);  // heavy

}  // namespace korvo::ai
