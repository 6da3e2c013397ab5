// Which decoder takes a picture: by its file extension or by its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "decode/exif_input.h"

namespace korvo::decode {

enum class Format { Jpeg, Png, Gif, Webp, Tiff, Unknown };

// The decoder for a lower-cased file extension.
Format format_from_extension(std::string_view ext);
// The format recognised from the first bytes.
Format format_from_content(std::span<const uint8_t> bytes);

// The containers known from their first bytes: the decoders' formats and HEIF (ISO base media
// with a HEIF or AVIF brand), recognised from at most kSniffBytes.
enum class Container { Jpeg, Png, Gif, Webp, Tiff, Heif, Unknown };
constexpr size_t kSniffBytes = 4096;
Container container_from_content(std::span<const uint8_t> head);
// The container of a file or buffer, from its first bytes; Unknown when they cannot be read.
Container container_of(exif::ByteReader& in);

}  // namespace korvo::decode
