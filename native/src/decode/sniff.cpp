/*
 * Matches a picture's leading bytes against fixed signatures, or its extension against a short
 * list. container_of reads the head of an input and passes it to container_from_content, which
 * holds the signature tests; format_from_content runs the same tests and narrows the answer to a
 * Format. No state is kept between calls, and input that matches nothing gives Unknown.
 */
#include "decode/sniff.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvo::decode {

namespace {

// The length is passed in because the TIFF signatures contain a zero byte, where strlen would stop
// short.
bool has_prefix(std::span<const uint8_t> s, const char* magic, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), magic, n) == 0;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A file-type box naming a HEIF brand, as its major brand or among the compatible ones.
bool is_heif(std::span<const uint8_t> h) {
  if (h.size() < 16 || std::memcmp(h.data() + 4, "ftyp", 4) != 0) return false;
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "mif2", "msf1", "avif", "avis"};
  // Bounded by both the stated box size and the bytes at hand, so known() never reads past h. A
  // size of 24 checks the brands at 16 and 20; one below 20 leaves only the major brand.
  uint64_t end = std::min<uint64_t>(be32(h.data()), h.size());
  auto known = [&](size_t at) {
    return std::any_of(std::begin(brands), std::end(brands),
                       [&](const char* b) { return std::memcmp(h.data() + at, b, 4) == 0; });
  };
  if (known(8)) return true;
  // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand.
  for (uint64_t at = 16; at + 4 <= end; at += 4) {
    if (known(at)) return true;
  }
  return false;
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

Container container_from_content(std::span<const uint8_t> b) {
  if (has_prefix(b, "II*\0", 4) || has_prefix(b, "MM\0*", 4)) return Container::Tiff;
  if (has_prefix(b, "\xFF\xD8\xFF", 3)) return Container::Jpeg;
  if (has_prefix(b, "\x89PNG\r\n\x1A\n", 8)) return Container::Png;
  if (is_heif(b)) return Container::Heif;
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are not compared.
  if (b.size() >= 12 && has_prefix(b, "RIFF", 4) && std::memcmp(&b[8], "WEBP", 4) == 0)
    return Container::Webp;
  if (has_prefix(b, "GIF87a", 6) || has_prefix(b, "GIF89a", 6)) return Container::Gif;
  return Container::Unknown;
}

Format format_from_content(std::span<const uint8_t> b) {
  switch (container_from_content(b)) {
    case Container::Jpeg:
      return Format::Jpeg;
    case Container::Png:
      return Format::Png;
    case Container::Gif:
      return Format::Gif;
    case Container::Webp:
      return Format::Webp;
    case Container::Tiff:
      return Format::Tiff;
    case Container::Heif:
    // HEIF has no Format value, so it ends as Unknown here although its container is recognised.
    case Container::Unknown:
      break;
  }
  return Format::Unknown;
}

Container container_of(exif::ByteReader& in) {
  // Sized to the input when that is shorter than kSniffBytes, so small files can still be read
  // whole.
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(in.size(), kSniffBytes)));
  if (!in.read_at(0, head.data(), head.size())) return Container::Unknown;
  return container_from_content(head);
}

}  // namespace korvo::decode
