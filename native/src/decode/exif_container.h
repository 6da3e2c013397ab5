// Finds the EXIF block of a JPEG, TIFF, PNG, HEIF or WebP file and parses it. Damaged input
// never fails a call: it gives no block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decode/exif_input.h"
#include "decode/exif_tiff.h"
#include "decode/sniff.h"

namespace korvo::exif {

// Finds the container's EXIF block and parses it; empty when there is none or it is damaged.
std::optional<ExifBlock> read_exif_block(ByteReader& in);
// The same for a container already recognised (decode::container_of).
std::optional<ExifBlock> read_exif_block(ByteReader& in, decode::Container container);

// For a HEIF file, whether its primary picture is shown turned a quarter (its rotation property
// of 90 or 270 degrees; the format leaves EXIF orientation aside); empty for other containers.
std::optional<bool> heif_quarter_turned(ByteReader& in, decode::Container container);

// The Orientation field (274) of the primary image as an unsigned integer, from any container
// the reader knows; empty when there is no EXIF data, no such field or another type.
std::optional<uint32_t> read_orientation(const uint8_t* data, size_t size);
// The same for a file; empty also when the file cannot be opened.
std::optional<uint32_t> read_orientation_file(const std::string& path);

}  // namespace korvo::exif
