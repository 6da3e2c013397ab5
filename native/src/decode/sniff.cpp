#include "decode/sniff.h"

#include <cstring>

namespace korvo::decode {

namespace {

bool has_prefix(std::span<const uint8_t> s, const char* magic, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), magic, n) == 0;
}

}  // namespace

Format format_from_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::Webp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  return Format::Unknown;
}

Format format_from_content(std::span<const uint8_t> b) {
  if (has_prefix(b, "\xFF\xD8\xFF", 3)) return Format::Jpeg;
  if (has_prefix(b, "\x89PNG\r\n\x1A\n", 8)) return Format::Png;
  if (has_prefix(b, "GIF87a", 6) || has_prefix(b, "GIF89a", 6)) return Format::Gif;
  if (b.size() >= 12 && has_prefix(b, "RIFF", 4) && std::memcmp(&b[8], "WEBP", 4) == 0)
    return Format::Webp;
  if (has_prefix(b, "II*\0", 4) || has_prefix(b, "MM\0*", 4)) return Format::Tiff;
  return Format::Unknown;
}

}  // namespace korvo::decode
