// The EXIF Orientation (tag 274) of a picture file's bytes, from a JPEG APP1 segment, a TIFF
// file's first directory, a PNG eXIf chunk or a WebP EXIF chunk. Bounds-checked; anything
// missing or malformed is orientation 1.
//
// Stands in for the EXIF reader's orientation lookup; switch to exif.h once it offers one.
#pragma once

#include <cstdint>
#include <span>

namespace korvo::orientation {

uint32_t read_orientation(std::span<const uint8_t> file);

// The same lookup on bare TIFF-structured EXIF data (byte-order mark first).
uint32_t orientation_from_tiff(std::span<const uint8_t> tiff);

}  // namespace korvo::orientation
