/*
 * Bounds a decode at both ends: file bytes are capped when a file is opened and again while it is
 * read to its end, and pixels are checked against a budget before memory for them is taken. The
 * rest is arithmetic for reduced decodes and the alpha-dropping copy. Nothing here keeps state,
 * and failures come back as values rather than exceptions.
 */
#include "decode/common.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

namespace korvo::decode {

using picture::Picture;

std::string budget_text(uint64_t width, uint64_t height, uint64_t limit) {
  return "the picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels exceeds the decoding limit of " + std::to_string(limit) + " pixels";
}

Result<Picture> allocate(uint32_t width, uint32_t height, uint32_t channels) {
  try {
    return picture::make(width, height, channels);
  } catch (const std::bad_alloc&) {
    return err("out of memory for a picture of " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels");
  }
}

void drop_alpha(const uint8_t* in, uint32_t in_channels, uint8_t* out, size_t n) {
  // Gray with alpha (2 channels) gives 1 value a pixel, RGBA gives 3, so `out` needs n times that
  // many bytes.
  const uint32_t color = in_channels >= 3 ? 3 : 1;
  for (size_t i = 0; i < n; ++i, in += in_channels, out += color)
    for (uint32_t c = 0; c < color; ++c) out[c] = in[c];
}

Result<regular_file::Opened> open_picture_file(const std::filesystem::path& path) {
  auto file = regular_file::open(path);
  if (!file) return std::move(file).take_error();
  if (file->size > kMaxFileBytes)
    return err("the file of " + std::to_string(file->size) + " bytes exceeds the limit of " +
               std::to_string(kMaxFileBytes) + " bytes");
  return file;
}

ssize_t read_some(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Status read_to_end(int fd, std::vector<uint8_t>& data) {
  return regular_file::read_to_end(fd, data, kMaxFileBytes);
}

uint32_t scaled_side(uint32_t side, uint32_t shrink) {
  // Widened to 64 bits first, as adding shrink - 1 to a side near 2^32 would wrap. 4097 at 8 gives
  // 4104 / 8 = 513.
  return uint32_t((uint64_t(side) + shrink - 1) / shrink);
}

uint32_t shrink_within(uint32_t width, uint32_t height, uint64_t limit) {
  // For 16320 x 12240 and a limit of 120,000,000, 1 leaves 199,756,800 pixels and 2 leaves 8160 x
  // 6120, so the answer is 2.
  uint32_t shrink = 1;
  while (uint64_t(scaled_side(width, shrink)) * scaled_side(height, shrink) > limit) shrink *= 2;
  return shrink;
}

Status check_budget(uint64_t width, uint64_t height, uint64_t limit) {
  if (width * height <= limit) return ok_status();
  return err(budget_text(width, height, limit));
}

}  // namespace korvo::decode
