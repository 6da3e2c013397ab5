// One preview frame of a video, decoded in process by the FFmpeg libraries: opened by file path
// through the file protocol alone (no network, no other protocol), the first frame of the first
// video stream, turned upright by the stream's display matrix and reduced to the thumbnail's
// box. The `ffmpeg` program's way of making the same frame (argument vector, no shell, output
// to a pipe) stays as the reference the tests and the benchmark compare it with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::video {

// A frame larger than this box (the thumbnail's) is reduced before it is handed back.
constexpr uint32_t kFrameBox = 512;
// Decoding (or the ffmpeg program) is stopped after this long.
constexpr std::chrono::seconds kTimeout{60};

// The first frame as an RGB picture: upright, and reduced as the thumbnail fit would reduce it
// when it is larger than the box; an empty picture (width 0) when the stream holds no frame.
// Errors: "ffmpeg failed: " + the libraries' text.
Result<picture::Picture> first_frame(const std::filesystem::path& source);

// The arguments after the program name for the video at `absolute_path`.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& absolute_path);

// The first frame as binary PPM bytes (no encoding to compress away and undo: the frame is
// small); empty when ffmpeg succeeded but wrote nothing. Errors: "Failed to run ffmpeg: " +
// cause when it cannot start, "ffmpeg failed: " + its standard error.
Result<std::string> extract_frame(const std::filesystem::path& source);

// The RGB picture of a binary PPM with 8-bit samples, as ffmpeg writes it.
Result<picture::Picture> decode_ppm(std::string_view bytes);

}  // namespace korvo::video
