/*
 * Narrows a container down to the bytes of its TIFF-structured EXIF data and passes them to
 * parse_tiff as a Window. locate picks the walk for the container, and the window it yields reads
 * through the caller's reader, except for HEIF, where the item is first copied into Located.
 * Located therefore has to outlive the parsing. The orientation readers sit on top and turn each
 * failure along the way into an empty result.
 */
#include "decode/exif_container.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "decode/heif.h"
#include "decode/jpeg.h"
#include "decode/sniff.h"

namespace korvo::exif {
namespace {

using decode::Box;
using decode::for_each_box;

// An HEIF Exif item is copied into memory; real ones are well below this.
constexpr uint64_t kMaxItemBytes = 16 * 1024 * 1024;

// The EXIF block located inside a container; HEIF items are copied out and owned here.
struct Located {
  // For HEIF this points at owned_reader, which in turn reads the bytes of `owned`. Moving or
  // copying a filled Located would leave the window on the old reader, so it is filled in place by
  // reference.
  Window window;
  std::vector<uint8_t> owned;
  std::optional<MemoryReader> owned_reader;
};

// The EXIF segment precedes the image data; a scan or the end means there is none.
std::optional<Window> locate_jpeg(ByteReader& in) {
  std::optional<Window> found;
  decode::walk_jpeg_segments(in, [&](uint8_t marker, uint64_t pos, uint16_t len) {
    // `pos` is at the segment's length field, and `len` counts that field's own 2 bytes. A length
    // of 5000 thus leaves 5000 - 2 - 6 = 4992 bytes of EXIF after the identifier.
    if (pos + len > in.size()) return decode::SegmentWalk::Stop;
    if (marker != 0xE1 || len < 2 + 6) return decode::SegmentWalk::Next;
    uint8_t id[6];
    if (!in.read_at(pos + 2, id, 6)) return decode::SegmentWalk::Stop;
    // Other data such as XMP also travels in APP1 segments, so a different identifier moves on to
    // the next segment instead of ending the search.
    if (std::memcmp(id, "Exif\0\0", 6) != 0) return decode::SegmentWalk::Next;
    found = Window{&in, pos + 8, uint64_t(len) - 8};
    return decode::SegmentWalk::Stop;
  });
  return found;
}

std::optional<Window> locate_png(ByteReader& in) {
  const uint64_t size = in.size();
  // Past the 8-byte signature. Each chunk adds 12 bytes to its data: length, type and CRC. After
  // an IHDR of 13 bytes the next chunk is at 8 + 12 + 13 = 33, and its data at 41.
  uint64_t pos = 8;
  for (;;) {
    uint8_t h[8];
    if (!in.read_at(pos, h, 8)) return std::nullopt;
    uint32_t len = be32(h);
    uint32_t type = be32(h + 4);
    if (len > 0x7FFFFFFFu || pos + 12 + len > size) return std::nullopt;
    if (type == fourcc("eXIf")) return Window{&in, pos + 8, len};
    if (type == fourcc("IEND")) return std::nullopt;
    pos += 12 + uint64_t(len);
  }
}

std::optional<Window> locate_webp(ByteReader& in) {
  const uint64_t size = in.size();
  // Past "RIFF", the file size and "WEBP", 4 bytes each.
  uint64_t pos = 12;
  for (;;) {
    uint8_t h[8];
    if (!in.read_at(pos, h, 8)) return std::nullopt;
    uint32_t type = be32(h);
    // RIFF sizes are little-endian, unlike PNG's. The 64-bit type keeps the sums with `pos` from
    // wrapping.
    uint64_t len = le32(h + 4);
    if (pos + 8 + len > size) return std::nullopt;
    if (type == fourcc("EXIF")) {
      // Many writers copy the JPEG segment whole, identifier included.
      uint8_t id[6];
      if (len >= 6 && in.read_at(pos + 8, id, 6) && std::memcmp(id, "Exif\0\0", 6) == 0) {
        // Offsets inside EXIF count from the TIFF header, so the window must begin after the
        // identifier or each of them would be 6 bytes off.
        return Window{&in, pos + 14, len - 6};
      }
      return Window{&in, pos + 8, len};
    }
    // Chunks are padded to an even length that `len` leaves out: 5 bytes of data advance by 8 + 5
    // + 1 = 14.
    pos += 8 + len + (len & 1);
  }
}

bool locate_heif(ByteReader& in, Located& located) {
  auto meta = decode::find_meta(in);
  if (!meta) return false;
  const decode::HeifItems items = decode::heif_items(in, *meta);
  if (!items.iinf || !items.iloc) return false;
  auto item = decode::find_item(in, *items.iinf, fourcc("Exif"));
  if (!item) return false;
  auto bytes = decode::read_item(in, items, *item, kMaxItemBytes);
  if (!bytes) return false;
  located.owned = std::move(*bytes);

  // The item opens with the offset of the TIFF header, counted from the end of that field.
  if (located.owned.size() < 4) return false;
  // With "Exif\0\0" ahead of the TIFF header the field holds 6, and the window starts at byte 10.
  // The size check above keeps the subtraction below from wrapping.
  const uint64_t skip = be32(located.owned.data());
  if (skip > located.owned.size() - 4) return false;
  located.owned_reader.emplace(located.owned.data(), located.owned.size());
  located.window = Window{&*located.owned_reader, 4 + skip, located.owned.size() - 4 - skip};
  return true;
}

bool locate(ByteReader& in, decode::Container container, Located& located) {
  std::optional<Window> w;
  switch (container) {
    case decode::Container::Tiff:
      w = Window{&in, 0, in.size()};
      break;
    case decode::Container::Jpeg:
      w = locate_jpeg(in);
      break;
    case decode::Container::Png:
      w = locate_png(in);
      break;
    case decode::Container::Heif:
      // locate_heif sets the window itself, since it must point into `located`.
      return locate_heif(in, located);
    case decode::Container::Webp:
      w = locate_webp(in);
      break;
    case decode::Container::Gif:
    case decode::Container::Unknown:
      break;
  }
  if (!w) return false;
  located.window = *w;
  return true;
}

}  // namespace

std::optional<bool> heif_quarter_turned(ByteReader& in, decode::Container container) {
  if (container != decode::Container::Heif) return std::nullopt;
  auto header = decode::heif_header(in);
  // A HEIF header that cannot be read gives false, so empty means only that the container is
  // another one.
  return header && header->quarter_turned;
}

std::optional<ExifBlock> read_exif_block(ByteReader& in, decode::Container container) {
  Located located;
  if (!locate(in, container, located)) return std::nullopt;
  return parse_tiff(located.window);
}

std::optional<ExifBlock> read_exif_block(ByteReader& in) {
  return read_exif_block(in, decode::container_of(in));
}

std::optional<uint32_t> read_orientation(const uint8_t* data, size_t size) {
  MemoryReader in(data, size);
  auto block = read_exif_block(in);
  if (!block) return std::nullopt;
  // The thumbnail's directory may carry an Orientation of its own, so the primary one is named.
  return get_uint(*block, tag::kOrientation, Dir::Primary);
}

std::optional<uint32_t> read_orientation_file(const std::string& path) {
  auto in = FileReader::open(path);
  if (!in) return std::nullopt;
  auto block = read_exif_block(*in);
  if (!block) return std::nullopt;
  return get_uint(*block, tag::kOrientation, Dir::Primary);
}

}  // namespace korvo::exif
