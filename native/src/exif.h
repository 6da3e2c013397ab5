// The EXIF reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace korvo::exif {

// Heavy: the dispatcher runs both on the blocking pool.
CmdResult exif_extract(const std::string& path);
CmdResult exif_extract_bytes(const std::vector<uint8_t>& bytes);

}  // namespace korvo::exif
