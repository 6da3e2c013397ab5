#include "decode/exif_container.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "decode/heif.h"
#include "decode/sniff.h"

namespace korvo::exif {
namespace {

using decode::Box;
using decode::for_each_box;

// An HEIF Exif item is copied into memory; real ones are well below this.
constexpr uint64_t kMaxItemBytes = 16 * 1024 * 1024;
// The iloc table is read whole; grid images with many tiles stay far below this.
constexpr uint64_t kMaxIlocBytes = 4 * 1024 * 1024;

// The EXIF block located inside a container; HEIF items are copied out and owned here.
struct Located {
  Window window;
  std::vector<uint8_t> owned;
  std::optional<MemoryReader> owned_reader;
};

std::optional<Window> locate_jpeg(ByteReader& in) {
  const uint64_t size = in.size();
  uint64_t pos = 2;
  for (;;) {
    uint8_t b = 0;
    if (!in.read_at(pos, &b, 1) || b != 0xFF) return std::nullopt;
    while (b == 0xFF) {
      if (!in.read_at(++pos, &b, 1)) return std::nullopt;
    }
    ++pos;  // past the marker byte
    const uint8_t marker = b;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // The EXIF segment precedes the image data; a scan or the end means there is none.
    if (marker == 0xDA || marker == 0xD9 || marker == 0x00) return std::nullopt;
    uint8_t len_bytes[2];
    if (!in.read_at(pos, len_bytes, 2)) return std::nullopt;
    uint16_t len = be16(len_bytes);
    if (len < 2 || pos + len > size) return std::nullopt;
    if (marker == 0xE1 && len >= 2 + 6) {
      uint8_t id[6];
      if (!in.read_at(pos + 2, id, 6)) return std::nullopt;
      if (std::memcmp(id, "Exif\0\0", 6) == 0) return Window{&in, pos + 8, uint64_t(len) - 8};
    }
    pos += len;
  }
}

std::optional<Window> locate_png(ByteReader& in) {
  const uint64_t size = in.size();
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
  uint64_t pos = 12;
  for (;;) {
    uint8_t h[8];
    if (!in.read_at(pos, h, 8)) return std::nullopt;
    uint32_t type = be32(h);
    uint64_t len = le32(h + 4);
    if (pos + 8 + len > size) return std::nullopt;
    if (type == fourcc("EXIF")) {
      // Many writers copy the JPEG segment whole, identifier included.
      uint8_t id[6];
      if (len >= 6 && in.read_at(pos + 8, id, 6) && std::memcmp(id, "Exif\0\0", 6) == 0) {
        return Window{&in, pos + 14, len - 6};
      }
      return Window{&in, pos + 8, len};
    }
    pos += 8 + len + (len & 1);
  }
}

bool valid_field_size(unsigned n) {
  return n == 0 || n == 4 || n == 8;
}

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end of the data
};

struct ItemLocation {
  unsigned construction = 0;
  uint64_t base = 0;
  std::vector<Extent> extents;
};

std::optional<ItemLocation> find_item_location(const std::vector<uint8_t>& iloc, uint32_t item) {
  Cursor c{iloc};
  const unsigned version = unsigned(c.uint(1));
  c.skip(3);  // flags
  const uint8_t sizes1 = uint8_t(c.uint(1));
  const uint8_t sizes2 = uint8_t(c.uint(1));
  const unsigned offset_size = sizes1 >> 4, length_size = sizes1 & 15;
  const unsigned base_size = sizes2 >> 4;
  const unsigned index_size = (version == 1 || version == 2) ? (sizes2 & 15) : 0;
  if (!c.ok || version > 2 || !valid_field_size(offset_size) || !valid_field_size(length_size) ||
      !valid_field_size(base_size) || !valid_field_size(index_size)) {
    return std::nullopt;
  }
  const uint64_t items = c.uint(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items && c.ok; ++i) {
    const uint64_t id = c.uint(version < 2 ? 2 : 4);
    ItemLocation loc;
    if (version >= 1) loc.construction = unsigned(c.uint(2) & 15);
    c.skip(2);  // data reference index
    loc.base = c.uint(base_size);
    const uint64_t extents = c.uint(2);
    const uint64_t extent_bytes = uint64_t(index_size) + offset_size + length_size;
    if (id != item) {
      c.skip(extents * extent_bytes);
      continue;
    }
    for (uint64_t e = 0; e < extents && c.ok; ++e) {
      c.skip(index_size);
      Extent x;
      x.offset = c.uint(offset_size);
      x.length = c.uint(length_size);
      loc.extents.push_back(x);
    }
    if (!c.ok) return std::nullopt;
    return loc;
  }
  return std::nullopt;
}

// The id of the first item whose type is "Exif".
std::optional<uint32_t> find_exif_item(ByteReader& in, const Box& iinf) {
  uint8_t v[1];
  if (!in.read_at(iinf.body, v, 1)) return std::nullopt;
  const uint64_t first_child = iinf.body + 4 + (v[0] == 0 ? 2 : 4);
  std::optional<uint32_t> found;
  for_each_box(in, first_child, iinf.end, [&](const Box& b) {
    if (b.type != fourcc("infe")) return true;
    uint8_t e[14];
    if (b.end - b.body < 12 || !in.read_at(b.body, e, std::min<uint64_t>(14, b.end - b.body))) {
      return true;
    }
    const uint8_t version = e[0];
    if (version == 2 && be32(e + 8) == fourcc("Exif")) {
      found = be16(e + 4);
    } else if (version == 3 && b.end - b.body >= 14 && be32(e + 10) == fourcc("Exif")) {
      found = be32(e + 4);
    }
    return !found;
  });
  return found;
}

// Copies the extents of an item into `out`; `source` bounds construction method 1 (idat).
bool copy_item(ByteReader& in, const ItemLocation& loc, std::optional<Box> idat,
               std::vector<uint8_t>& out) {
  uint64_t begin = 0, end = in.size();
  if (loc.construction == 1) {
    if (!idat) return false;
    begin = idat->body;
    end = idat->end;
  } else if (loc.construction != 0) {
    return false;  // items built from other items are not used for EXIF
  }
  for (const Extent& x : loc.extents) {
    uint64_t start = loc.base + x.offset;
    if (start < loc.base || start > end - begin) return false;
    start += begin;
    uint64_t length = x.length == 0 ? end - start : x.length;
    if (length > end - start || length > kMaxItemBytes - out.size()) return false;
    size_t at = out.size();
    out.resize(at + size_t(length));
    if (!in.read_at(start, out.data() + at, size_t(length))) return false;
  }
  return true;
}

bool locate_heif(ByteReader& in, Located& located) {
  auto meta = decode::find_meta(in);
  if (!meta) return false;
  std::optional<Box> iinf, iloc, idat;
  for_each_box(in, meta->body + 4, meta->end, [&](const Box& b) {
    if (b.type == fourcc("iinf") && !iinf) iinf = b;
    if (b.type == fourcc("iloc") && !iloc) iloc = b;
    if (b.type == fourcc("idat") && !idat) idat = b;
    return true;
  });
  if (!iinf || !iloc) return false;
  auto item = find_exif_item(in, *iinf);
  if (!item) return false;
  const uint64_t iloc_size = iloc->end - iloc->body;
  if (iloc_size > kMaxIlocBytes) return false;
  std::vector<uint8_t> table(iloc_size);
  if (!in.read_at(iloc->body, table.data(), table.size())) return false;
  auto loc = find_item_location(table, *item);
  if (!loc || !copy_item(in, *loc, idat, located.owned)) return false;

  // The item opens with the offset of the TIFF header, counted from the end of that field.
  if (located.owned.size() < 4) return false;
  const uint64_t skip = be32(located.owned.data());
  if (skip > located.owned.size() - 4) return false;
  located.owned_reader.emplace(located.owned.data(), located.owned.size());
  located.window = Window{&*located.owned_reader, 4 + skip, located.owned.size() - 4 - skip};
  return true;
}

bool locate(ByteReader& in, Located& located) {
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(in.size(), decode::kSniffBytes)));
  if (!in.read_at(0, head.data(), head.size())) return false;
  std::optional<Window> w;
  switch (decode::container_from_content(head)) {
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

std::optional<bool> heif_quarter_turned(ByteReader& in) {
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(in.size(), decode::kSniffBytes)));
  if (!in.read_at(0, head.data(), head.size()) ||
      decode::container_from_content(head) != decode::Container::Heif)
    return std::nullopt;
  auto header = decode::heif_header(in);
  return header && header->quarter_turned;
}

std::optional<ExifBlock> read_exif_block(ByteReader& in) {
  Located located;
  if (!locate(in, located)) return std::nullopt;
  return parse_tiff(located.window);
}

std::optional<uint32_t> read_orientation(const uint8_t* data, size_t size) {
  MemoryReader in(data, size);
  auto block = read_exif_block(in);
  if (!block) return std::nullopt;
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
