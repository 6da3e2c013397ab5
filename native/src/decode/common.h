// What every format decoder shares: the limits that bound a decode, the budget check made before
// any pixel memory is taken, and the reading of a picture file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/regular_file.h"
#include "base/result.h"
#include "decode/picture.h"

namespace korvo::decode {

// Largest picture decoded at full size (width x height); covers 100-megapixel cameras.
constexpr uint64_t kMaxPixels = 120'000'000;
// Largest JPEG accepted by the reduced-scale path: the thumbnails decode those above 4096 pixels a
// side at 1/8, so they hold a sixty-fourth of that in memory.
constexpr uint64_t kMaxScaledJpegPixels = 4 * kMaxPixels;
// Largest file read into memory for decoding.
constexpr uint64_t kMaxFileBytes = 512ull << 20;
// The generic path fits pictures whose longer side exceeds kPrefitAbove within kPrefitBox.
constexpr uint32_t kPrefitAbove = 2048;
constexpr uint32_t kPrefitBox = 1024;
// Largest HEIC/HEIF decoded whole when the caller reduces it straight from the decoder's output
// (decode_heif with a shrink): phone cameras of 200 megapixels (16320 x 12240). The decoder
// holds about 4.5 bytes a pixel meanwhile, so the image module runs one such decode at a time.
constexpr uint64_t kMaxHeifPixels = 256'000'000;

// A picture's width and height in pixels.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// "the picture of W x H pixels exceeds the decoding limit of N pixels".
std::string budget_text(uint64_t width, uint64_t height, uint64_t limit);
// That text as an error when width x height is over `limit`.
Status check_budget(uint64_t width, uint64_t height, uint64_t limit = kMaxPixels);

// Pictures are allocated only after the budget check; a failed allocation is still an error.
Result<picture::Picture> allocate(uint32_t width, uint32_t height, uint32_t channels);

// Copies `n` decoded pixels of `in_channels` (1..4) to gray or RGB, dropping alpha.
void drop_alpha(const uint8_t* in, uint32_t in_channels, uint8_t* out, size_t n);

// A side divided by `shrink`, rounded up: the size a reduced decode gives.
uint32_t scaled_side(uint32_t side, uint32_t shrink);

// The power of two that brings width x height within `limit` pixels.
uint32_t shrink_within(uint32_t width, uint32_t height, uint64_t limit);

// A picture file opened for reading, with its size: a regular file, not over kMaxFileBytes.
Result<regular_file::Opened> open_picture_file(const std::filesystem::path& path);

// One read of up to `size` bytes; 0 at the end of the file, -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* buf, size_t size);

// Appends the rest of the file to `data`, within kMaxFileBytes.
Status read_to_end(int fd, std::vector<uint8_t>& data);

}  // namespace korvo::decode
