// Reading files named from outside (a page, a folder of photos, a model folder): only regular
// files, opened so that a FIFO or a device never holds the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::regular_file {

inline constexpr const char* kNotRegular = "not a regular file";

struct Opened {
  UniqueFd fd;  // blocking reads again once it is known to be a regular file
  uint64_t size = 0;
};

// Opens read-only with O_NONBLOCK | O_NOCTTY (a FIFO's open returns at once, a terminal is
// never made the controlling one), then refuses anything fstat does not call a regular file
// with "not a regular file". Other errors are the operating system's text.
Result<Opened> open(const std::filesystem::path& path);

// The same check for a descriptor opened elsewhere (with O_NONBLOCK), which it takes over.
Result<Opened> adopt(UniqueFd fd);

// The whole file, refused before any read when it holds more than `max_bytes` ("the file of N
// bytes exceeds the limit of M bytes"); a file that grows past the limit while read is refused
// too.
Result<std::vector<uint8_t>> read(const std::filesystem::path& path, uint64_t max_bytes);

// The rest of an open file, within `max_bytes` in total.
Status read_to_end(int fd, std::vector<uint8_t>& data, uint64_t max_bytes);

}  // namespace korvo::regular_file
