// One preview frame of a video, made by the `ffmpeg` program: run from an argument vector (no
// shell), reading only local files, with its output sent to a pipe (no temporary file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::video {

// A frame larger than this box (the thumbnail's) is reduced by ffmpeg before it is piped back.
constexpr uint32_t kFrameBox = 512;
// ffmpeg is stopped after this long.
constexpr std::chrono::seconds kTimeout{60};

// The arguments after the program name for the video at `absolute_path`.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& absolute_path);

// The first frame as PNG bytes; empty when ffmpeg succeeded but wrote nothing. Errors:
// "Failed to run ffmpeg: " + cause when it cannot start, "ffmpeg failed: " + its standard error.
Result<std::string> extract_frame_png(const std::filesystem::path& source);

}  // namespace korvo::video
