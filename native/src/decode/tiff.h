// TIFF through libtiff, read where libtiff asks so that a file's strips need not all be held.
// Rows come back in the order they are stored: the caller applies the Orientation tag.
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

// Full size, or with a `prefit_box` a picture whose longer side exceeds kPrefitAbove fitted
// within it band by band (the same pixels), without a full-size picture.
Result<picture::Picture> decode_tiff(std::span<const uint8_t> bytes, uint32_t prefit_box = 0);

// The generic path's TIFF decoding from the file: pre-fitted within kPrefitBox when it is large.
Result<picture::Picture> decode_tiff_file_prefit(const std::filesystem::path& path);

// A TIFF at full size, its rows as stored (the caller applies the Orientation tag), when it has
// at most `within` pixels; a larger one, of up to kMaxHeifPixels, reduced by halves until it is
// within, row by row, so neither the file nor a full-size picture is held. Errors are the cause
// alone.
Result<picture::Picture> decode_tiff_file(const std::filesystem::path& path,
                                          uint64_t within = kMaxPixels);

// The size its first directory states (ImageWidth, ImageLength), read without decoding; empty
// when the directory is damaged or lacks either.
std::optional<PictureSize> tiff_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
