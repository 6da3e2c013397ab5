// Which decoder takes a picture: by its file extension or by its first bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvo::decode {

enum class Format { Jpeg, Png, Gif, Webp, Tiff, Unknown };

// The decoder for a lower-cased file extension.
Format format_from_extension(std::string_view ext);
// The format recognised from the first bytes.
Format format_from_content(std::span<const uint8_t> bytes);

}  // namespace korvo::decode
