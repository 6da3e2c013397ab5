// The per-photo analysis pipeline.
#pragma once

#include <chrono>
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

// A span of time as a number with its unit: "0ns", "850µs", "12.5ms", "1.2s".
std::string format_duration(std::chrono::nanoseconds d);

CmdResult ai_process_photo(const AppHandle& app, AiState& state, TagEmbeddingsState& tags,
                           const ProcessPhotoArgs& args);  // heavy

}  // namespace korvo::ai
