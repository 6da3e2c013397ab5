#include "decode/exif_container.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvo::exif {
namespace {

// An HEIF Exif item is copied into memory; real ones are well below this.
constexpr uint64_t kMaxItemBytes = 16 * 1024 * 1024;
// The iloc table is read whole; grid images with many tiles stay far below this.
constexpr uint64_t kMaxIlocBytes = 4 * 1024 * 1024;
// Containers are recognised from this many leading bytes.
constexpr size_t kSniffBytes = 4096;

// The EXIF block located inside a container; HEIF items are copied out and owned here.
struct Located {
  Window window;
  std::vector<uint8_t> owned;
  std::optional<MemoryReader> owned_reader;
};

bool starts_with(const std::vector<uint8_t>& head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() &&
         std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

bool is_tiff(const std::vector<uint8_t>& h) {
  return starts_with(h, std::string_view("II*\0", 4)) ||
         starts_with(h, std::string_view("MM\0*", 4));
}
bool is_jpeg(const std::vector<uint8_t>& h) {
  return h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF;
}
bool is_png(const std::vector<uint8_t>& h) {
  return starts_with(h, std::string_view("\x89PNG\r\n\x1a\n", 8));
}
bool is_webp(const std::vector<uint8_t>& h) {
  return starts_with(h, "RIFF") && starts_with(h, "WEBP", 8);
}
bool is_heif(const std::vector<uint8_t>& h) {
  if (h.size() < 16 || !starts_with(h, "ftyp", 4)) return false;
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                       "hevs", "mif1", "mif2", "msf1", "avif", "avis"};
  uint64_t end = std::min<uint64_t>(be32(h.data()), h.size());
  auto known = [&](size_t at) {
    return std::any_of(std::begin(brands), std::end(brands),
                       [&](const char* b) { return std::memcmp(h.data() + at, b, 4) == 0; });
  };
  if (known(8)) return true;
  for (uint64_t at = 16; at + 4 <= end; at += 4) {
    if (known(at)) return true;
  }
  return false;
}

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

// ISO base media boxes.
struct Box {
  uint32_t type = 0;
  uint64_t body = 0;  // first byte after the header
  uint64_t end = 0;   // one past the last byte
};

std::optional<Box> read_box(ByteReader& in, uint64_t pos, uint64_t limit) {
  if (pos > limit || limit - pos < 8) return std::nullopt;
  uint8_t h[16];
  if (!in.read_at(pos, h, 8)) return std::nullopt;
  uint64_t size = be32(h);
  uint64_t header = 8;
  if (size == 1) {
    if (limit - pos < 16 || !in.read_at(pos + 8, h + 8, 8)) return std::nullopt;
    size = be64(h + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;  // to the end of the enclosing box
  }
  if (size < header || size > limit - pos) return std::nullopt;
  return Box{be32(h + 4), pos + header, pos + size};
}

// Calls `visit` for each child box in [begin, end); stops at the first malformed one.
template <class Visit>
void for_each_box(ByteReader& in, uint64_t begin, uint64_t end, Visit visit) {
  for (uint64_t pos = begin; pos < end;) {
    auto box = read_box(in, pos, end);
    if (!box) return;
    if (!visit(*box)) return;
    pos = box->end;
  }
}

// A bounds-checked cursor over bytes already in memory.
struct Cursor {
  const std::vector<uint8_t>& data;
  size_t pos = 0;
  bool ok = true;

  bool has(uint64_t n) const { return ok && n <= data.size() - pos; }
  uint64_t uint(size_t n) {  // n is at most 8
    if (!has(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data[pos + i];
    pos += n;
    return v;
  }
  void skip(uint64_t n) {
    if (!has(n)) {
      ok = false;
      return;
    }
    pos += size_t(n);
  }
};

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
  std::optional<Box> meta;
  for_each_box(in, 0, in.size(), [&](const Box& b) {
    if (b.type == fourcc("meta")) meta = b;
    return !meta;
  });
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

// The primary item's id (pitm) and the properties associated with it (ipma into ipco), for
// its rotation: whether it turns the stored picture a quarter (irot of 90 or 270 degrees).
std::optional<bool> heif_primary_turned(ByteReader& in, const Box& meta) {
  std::optional<Box> pitm, iprp;
  for_each_box(in, meta.body + 4, meta.end, [&](const Box& b) {
    if (b.type == fourcc("pitm") && !pitm) pitm = b;
    if (b.type == fourcc("iprp") && !iprp) iprp = b;
    return true;
  });
  if (!pitm || !iprp) return std::nullopt;
  std::vector<uint8_t> id(size_t(std::min<uint64_t>(pitm->end - pitm->body, 8)));
  if (!in.read_at(pitm->body, id.data(), id.size())) return std::nullopt;
  Cursor p{id};
  const unsigned pitm_version = unsigned(p.uint(1));
  p.skip(3);  // flags
  const uint64_t primary = p.uint(pitm_version == 0 ? 2 : 4);
  if (!p.ok) return std::nullopt;
  std::vector<Box> properties;
  std::optional<Box> ipma;
  for_each_box(in, iprp->body, iprp->end, [&](const Box& b) {
    if (b.type == fourcc("ipco") && properties.empty()) {
      for_each_box(in, b.body, b.end, [&](const Box& c) {
        properties.push_back(c);
        return properties.size() < 32768;
      });
    }
    if (b.type == fourcc("ipma") && !ipma) ipma = b;
    return true;
  });
  if (!ipma || ipma->end - ipma->body > kMaxIlocBytes) return std::nullopt;
  std::vector<uint8_t> table(size_t(ipma->end - ipma->body));
  if (!in.read_at(ipma->body, table.data(), table.size())) return std::nullopt;
  Cursor c{table};
  const unsigned version = unsigned(c.uint(1));
  const bool wide_index = (c.uint(3) & 1) != 0;  // flags
  const uint64_t entries = c.uint(4);
  for (uint64_t i = 0; i < entries && c.ok; ++i) {
    const uint64_t item = c.uint(version < 1 ? 2 : 4);
    const uint64_t count = c.uint(1);
    for (uint64_t a = 0; a < count && c.ok; ++a) {
      const uint64_t index = wide_index ? c.uint(2) & 0x7FFF : c.uint(1) & 0x7F;
      if (item != primary || index == 0 || index > properties.size()) continue;
      const Box& prop = properties[size_t(index - 1)];
      uint8_t angle = 0;
      if (prop.type == fourcc("irot") && prop.end > prop.body && in.read_at(prop.body, &angle, 1))
        return (angle & 3) % 2 == 1;
    }
    if (item == primary) return false;
  }
  return c.ok ? std::optional<bool>(false) : std::nullopt;
}

bool locate(ByteReader& in, Located& located) {
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(in.size(), kSniffBytes)));
  if (!in.read_at(0, head.data(), head.size())) return false;
  std::optional<Window> w;
  if (is_tiff(head)) {
    w = Window{&in, 0, in.size()};
  } else if (is_jpeg(head)) {
    w = locate_jpeg(in);
  } else if (is_png(head)) {
    w = locate_png(in);
  } else if (is_heif(head)) {
    return locate_heif(in, located);
  } else if (is_webp(head)) {
    w = locate_webp(in);
  }
  if (!w) return false;
  located.window = *w;
  return true;
}

}  // namespace

std::optional<bool> heif_quarter_turned(ByteReader& in) {
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(in.size(), kSniffBytes)));
  if (!in.read_at(0, head.data(), head.size()) || !is_heif(head)) return std::nullopt;
  std::optional<Box> meta;
  for_each_box(in, 0, in.size(), [&](const Box& b) {
    if (b.type == fourcc("meta")) meta = b;
    return !meta;
  });
  if (!meta) return false;
  return heif_primary_turned(in, *meta).value_or(false);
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
