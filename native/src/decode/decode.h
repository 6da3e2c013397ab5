// The one entry point to the picture decoders: JPEG (with reduced-scale decoding), PNG, GIF
// (first frame), WebP, TIFF and HEIF, all from bytes in memory or a file and all bounded by a
// pixel budget so that a small file that claims a huge picture is refused before any pixel
// memory is taken. Each format's decoder lives in its own module; this one chooses among them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/gif.h"
#include "decode/heif.h"
#include "decode/jpeg.h"
#include "decode/picture.h"
#include "decode/png.h"
#include "decode/sniff.h"
#include "decode/tiff.h"
#include "decode/webp.h"

namespace korvo::decode {

// The whole file; the error is the operating system's text.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Full-size decoding with the given decoder; the error is the decoder's own text.
Result<picture::Picture> decode_as(Format format, std::span<const uint8_t> bytes);

// Decoding with the format recognised from the content (full size).
Result<picture::Picture> decode_sniffed(std::span<const uint8_t> bytes);

// The generic path's pre-fit: a picture whose longer side exceeds kPrefitAbove fitted within
// kPrefitBox (triangle filter); any other picture as it is.
picture::Picture prefit(picture::Picture pic);

// "Failed to open image: " and why no decoder takes the extension.
std::string unsupported_extension_text(std::string_view ext);

// The generic path: the decoder chosen by extension, not content; pictures whose longer side
// exceeds 2048 are pre-fitted within 1024 x 1024 with the triangle filter. Errors are
// "Failed to open image: " and the cause.
Result<picture::Picture> decode_generic(std::span<const uint8_t> bytes, std::string_view ext);
// decode_generic of a file with the caller's extension. A PNG or TIFF is decoded as the file is
// read and a large one pre-fitted row by row (the same pixels), so neither the file nor the
// full-size picture is held in memory.
Result<picture::Picture> decode_generic_file(const std::filesystem::path& path,
                                             std::string_view ext);

// The picture's width and height as shown, from its header alone (no pixel is decoded): the size
// the header states, turned a quarter by the EXIF `orientation` 5 to 8 as the picture is turned
// for showing; a HEIF file by its own crop and rotation instead. Empty when the header states no
// size or the container is not a picture's.
std::optional<PictureSize> shown_size(exif::ByteReader& in, Container container,
                                      std::optional<uint32_t> orientation);

}  // namespace korvo::decode
