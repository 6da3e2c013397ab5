// One preview frame of a video, made by the `ffmpeg` program: run from an argument vector (no
// shell), reading only local files, with its output sent to a pipe (no temporary file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::video {

// A frame larger than this box (the thumbnail's) is reduced by ffmpeg before it is piped back.
constexpr uint32_t kFrameBox = 512;
// ffmpeg is stopped after this long.
constexpr std::chrono::seconds kTimeout{60};

// The arguments after the program name for the video at `absolute_path`.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& absolute_path);

// The first frame as binary PPM bytes (no encoding to compress away and undo: the frame is
// small); empty when ffmpeg succeeded but wrote nothing. Errors: "Failed to run ffmpeg: " +
// cause when it cannot start, "ffmpeg failed: " + its standard error.
Result<std::string> extract_frame(const std::filesystem::path& source);

// The RGB picture of a binary PPM with 8-bit samples, as ffmpeg writes it.
Result<picture::Picture> decode_ppm(std::string_view bytes);

}  // namespace korvo::video
