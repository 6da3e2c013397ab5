// PNG through libpng. A damaged file keeps the rows read before the damage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/picture.h"

namespace korvo::decode {

// Full size; alpha dropped, 16-bit samples scaled to 8. Errors are the decoder's text.
Result<picture::Picture> decode_png(std::span<const uint8_t> bytes);

// The generic path's PNG decoding straight from the file: neither the file nor the full-size
// picture is held in memory, only the pre-fitted one (when it is large) and a few rows.
// Interlaced pictures come at full size.
Result<picture::Picture> decode_png_file_prefit(const std::filesystem::path& path);

// The size its header chunk states, read without decoding; empty when it is not there.
std::optional<PictureSize> png_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
