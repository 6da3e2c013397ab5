/*
 * Finds a picture's orientation by walking its container down to the EXIF data. read_orientation
 * picks the walker from the leading bytes; the walker cuts out the EXIF block and passes it to
 * orientation_from_tiff, which searches the first directory through Reader. The spans are views of
 * the caller's bytes, and each failure gives 1, so callers cannot tell a missing tag from a stored
 * 1.
 */
#include "orientation.h"

#include <cstring>
#include <optional>

namespace korvo::orientation {
namespace {

constexpr uint16_t kOrientationTag = 274;

struct Reader {
  std::span<const uint8_t> d;
  bool little = true;

  // The offset is checked before the subtraction, which would wrap for one past the end; offsets
  // read from the file can therefore be passed in unchecked.
  std::optional<uint16_t> u16(size_t at) const {
    if (at > d.size() || d.size() - at < 2) return std::nullopt;
    return little ? uint16_t(d[at] | d[at + 1] << 8) : uint16_t(d[at] << 8 | d[at + 1]);
  }
  std::optional<uint32_t> u32(size_t at) const {
    if (at > d.size() || d.size() - at < 4) return std::nullopt;
    uint32_t b0 = d[at], b1 = d[at + 1], b2 = d[at + 2], b3 = d[at + 3];
    return little ? (b0 | b1 << 8 | b2 << 16 | b3 << 24) : (b0 << 24 | b1 << 16 | b2 << 8 | b3);
  }
};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The length is explicit because signatures such as "II*\0" contain zero bytes.
bool starts_with(std::span<const uint8_t> s, const char* magic, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), magic, n) == 0;
}

// Some writers keep the "Exif\0\0" prefix inside PNG and WebP chunks.
uint32_t from_exif_payload(std::span<const uint8_t> payload) {
  // Offsets inside TIFF data count from its byte-order mark, so a prefix left in place would shift
  // them all by 6.
  if (starts_with(payload, "Exif\0\0", 6)) payload = payload.subspan(6);
  return orientation_from_tiff(payload);
}

uint32_t from_jpeg(std::span<const uint8_t> d) {
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return 1;
    uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data: no EXIF before it
    // The length counts its own two bytes but not the marker: 16 means 14 bytes of body and the
    // next marker at i + 18. Below 2 it would make the subtraction wrap.
    size_t len = size_t(d[i + 2]) << 8 | d[i + 3];
    if (len < 2 || i + 2 + len > d.size()) return 1;
    auto body = d.subspan(i + 4, len - 2);
    if (marker == 0xE1 && starts_with(body, "Exif\0\0", 6))
      return orientation_from_tiff(body.subspan(6));
    i += 2 + len;
  }
  return 1;
}

uint32_t from_png(std::span<const uint8_t> d) {
  size_t i = 8;
  while (i + 12 <= d.size()) {
    uint32_t len = be32(&d[i]);
    const uint8_t* type = &d[i + 4];
    // A chunk is length, type, data and checksum, 12 bytes beside the data. Subtracting from the
    // size, which the loop condition permits, avoids an overflow in i + len.
    if (len > d.size() - i - 12) return 1;
    if (std::memcmp(type, "eXIf", 4) == 0) return from_exif_payload(d.subspan(i + 8, len));
    if (std::memcmp(type, "IEND", 4) == 0) return 1;
    i += 12 + size_t(len);
  }
  return 1;
}

uint32_t from_webp(std::span<const uint8_t> d) {
  size_t i = 12;
  while (i + 8 <= d.size()) {
    uint32_t len = le32(&d[i + 4]);
    if (len > d.size() - i - 8) return 1;
    if (std::memcmp(&d[i], "EXIF", 4) == 0) return from_exif_payload(d.subspan(i + 8, len));
    // Chunks are padded to even length: 5 bytes of data advance by 8 + 5 + 1 = 14.
    i += 8 + size_t(len) + (len & 1);
  }
  return 1;
}

}  // namespace

uint32_t orientation_from_tiff(std::span<const uint8_t> tiff) {
  Reader r{tiff};
  if (starts_with(tiff, "II", 2))
    r.little = true;
  else if (starts_with(tiff, "MM", 2))
    r.little = false;
  else
    return 1;
  // A read past the end gives an empty optional, which also differs from 42.
  if (r.u16(2) != 42) return 1;
  auto ifd = r.u32(4);
  if (!ifd) return 1;
  auto count = r.u16(*ifd);
  if (!count) return 1;
  for (uint32_t k = 0; k < *count; ++k) {
    // Entries of 12 bytes follow the 2-byte count: tag at 0, type at 2, count at 4, value or
    // offset at 8.
    size_t e = size_t(*ifd) + 2 + size_t(k) * 12;
    auto tag = r.u16(e);
    auto type = r.u16(e + 2);
    auto n = r.u32(e + 4);
    if (!tag || !type || !n) return 1;
    if (*tag != kOrientationTag) continue;
    if (*n == 0) return 1;
    // The value is read where a value of its type and count lives: inline up to 4 bytes.
    switch (*type) {
      case 1: {  // BYTE
        size_t at = *n <= 4 ? e + 8 : r.u32(e + 8).value_or(UINT32_MAX);
        return at < tiff.size() ? tiff[at] : 1;
      }
      case 3: {  // SHORT
        // Two SHORTs fill the 4-byte field; from three on it holds an offset. Only the first value
        // is read, at its own width: big-endian 00 06 00 00 gives 6, where a 32-bit read would
        // not.
        size_t at = *n <= 2 ? e + 8 : r.u32(e + 8).value_or(UINT32_MAX);
        return r.u16(at).value_or(1);
      }
      case 4: {  // LONG
        size_t at = *n <= 1 ? e + 8 : r.u32(e + 8).value_or(UINT32_MAX);
        return r.u32(at).value_or(1);
      }
      default:
        return 1;
    }
  }
  return 1;
}

uint32_t read_orientation(std::span<const uint8_t> file) {
  if (starts_with(file, "\xFF\xD8", 2)) return from_jpeg(file);
  if (starts_with(file, "II*\0", 4) || starts_with(file, "MM\0*", 4))
    return orientation_from_tiff(file);
  if (starts_with(file, "\x89PNG\r\n\x1A\n", 8)) return from_png(file);
  if (file.size() >= 12 && starts_with(file, "RIFF", 4) && std::memcmp(&file[8], "WEBP", 4) == 0)
    return from_webp(file);
  return 1;
}

}  // namespace korvo::orientation
