#include "exif/exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvo::exif {
namespace {

// No single value larger than this is loaded: real EXIF texts are a few dozen bytes, and a
// crafted count must not make us allocate or render megabytes.
constexpr size_t kMaxValueBytes = 64 * 1024;
// An HEIF Exif item is copied into memory; real ones are well below this.
constexpr uint64_t kMaxItemBytes = 16 * 1024 * 1024;
// The iloc table is read whole; grid images with many tiles stay far below this.
constexpr uint64_t kMaxIlocBytes = 4 * 1024 * 1024;
// Containers are recognised from this many leading bytes.
constexpr size_t kSniffBytes = 4096;
constexpr size_t kFileBufferBytes = 8 * 1024;

namespace tag {
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kMake = 271;
constexpr uint16_t kModel = 272;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kExposureTime = 33434;
constexpr uint16_t kFNumber = 33437;
constexpr uint16_t kExifIfd = 34665;
constexpr uint16_t kPhotographicSensitivity = 34855;
constexpr uint16_t kGpsIfd = 34853;
constexpr uint16_t kDateTimeOriginal = 36867;
constexpr uint16_t kOffsetTime = 36880;
constexpr uint16_t kOffsetTimeOriginal = 36881;
constexpr uint16_t kFocalLength = 37386;
constexpr uint16_t kPixelXDimension = 40962;
constexpr uint16_t kPixelYDimension = 40963;
constexpr uint16_t kLensModel = 42036;
constexpr uint16_t kGpsLatitudeRef = 1;
constexpr uint16_t kGpsLatitude = 2;
constexpr uint16_t kGpsLongitudeRef = 3;
constexpr uint16_t kGpsLongitude = 4;
}  // namespace tag

// The tags kept from each directory.
constexpr uint16_t kPrimaryTags[] = {tag::kImageWidth, tag::kImageLength, tag::kMake,
                                     tag::kModel,      tag::kOrientation, tag::kDateTime};
constexpr uint16_t kExifTags[] = {
    tag::kPixelXDimension,    tag::kPixelYDimension, tag::kDateTimeOriginal,
    tag::kOffsetTimeOriginal, tag::kOffsetTime,      tag::kLensModel,
    tag::kFocalLength,        tag::kFNumber,         tag::kPhotographicSensitivity,
    tag::kExposureTime};
constexpr uint16_t kGpsTags[] = {tag::kGpsLatitudeRef, tag::kGpsLatitude, tag::kGpsLongitudeRef,
                                 tag::kGpsLongitude};

template <size_t N>
bool contains(const uint16_t (&tags)[N], uint16_t t) {
  return std::find(std::begin(tags), std::end(tags), t) != std::end(tags);
}

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

struct Order {
  bool little;
  uint16_t u16(const uint8_t* p) const { return little ? uint16_t(p[1] << 8 | p[0]) : be16(p); }
  uint32_t u32(const uint8_t* p) const { return little ? le32(p) : be32(p); }
  uint64_t u64(const uint8_t* p) const {
    return little ? uint64_t(le32(p + 4)) << 32 | le32(p) : be64(p);
  }
};

// A bounded part of the input: every read is checked against its length.
struct Window {
  ByteReader* in = nullptr;
  uint64_t base = 0;
  uint64_t len = 0;

  bool read(uint64_t offset, uint8_t* out, size_t n) const {
    if (offset > len || n > len - offset) return false;
    return in->read_at(base + offset, out, n);
  }
};

// ---------------------------------------------------------------------------------------------
// TIFF structure.

size_t type_size(uint16_t type) {
  switch (type) {
    case kByte:
    case kAscii:
    case kSByte:
    case kUndefined:
      return 1;
    case kShort:
    case kSShort:
      return 2;
    case kLong:
    case kSLong:
    case kFloat:
    case kIfd:
      return 4;
    case kRational:
    case kSRational:
    case kDouble:
      return 8;
    default:
      return 0;
  }
}

// Texts are loaded whole or not at all; numbers keep their leading elements.
bool is_text_like(uint16_t type) {
  return type == kAscii || type == kUndefined;
}

// Loads the value of one 12-byte IFD entry; false when it cannot be used.
bool load_field(const Window& w, Order order, const uint8_t* entry, Field& out) {
  out.tag = order.u16(entry);
  out.type = order.u16(entry + 2);
  uint32_t count = order.u32(entry + 4);
  size_t unit = type_size(out.type);
  if (unit == 0) return false;
  uint64_t total = uint64_t(count) * unit;
  if (total <= 4) {
    out.count = count;
    out.value.assign(entry + 8, entry + 8 + total);
    return true;
  }
  uint64_t kept = total;
  if (total > kMaxValueBytes) {
    if (is_text_like(out.type)) return false;
    kept = kMaxValueBytes / unit * unit;
  }
  out.count = uint32_t(kept / unit);
  out.value.resize(kept);
  return w.read(order.u32(entry + 8), out.value.data(), kept);
}

// Reads the directory at `offset`, keeping the first usable occurrence of each wanted tag.
template <size_t N>
bool read_ifd(const Window& w, Order order, uint32_t offset, const uint16_t (&wanted)[N],
              std::vector<Field>& out) {
  uint8_t head[2];
  if (!w.read(offset, head, 2)) return false;
  uint16_t count = order.u16(head);
  std::vector<uint8_t> entries(size_t(count) * 12);
  if (!w.read(uint64_t(offset) + 2, entries.data(), entries.size())) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + size_t(i) * 12;
    uint16_t t = order.u16(e);
    if (!contains(wanted, t)) continue;
    bool seen = std::any_of(out.begin(), out.end(), [t](const Field& f) { return f.tag == t; });
    if (seen) continue;
    Field f;
    if (load_field(w, order, e, f)) out.push_back(std::move(f));
  }
  return true;
}

// The offset held by a directory pointer field of IFD0, as read before the field is dropped.
std::optional<uint32_t> pointer_offset(const Window& w, Order order, uint32_t ifd0,
                                       uint16_t pointer_tag) {
  uint8_t head[2];
  if (!w.read(ifd0, head, 2)) return std::nullopt;
  uint16_t count = order.u16(head);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t e[12];
    if (!w.read(uint64_t(ifd0) + 2 + uint64_t(i) * 12, e, 12)) return std::nullopt;
    if (order.u16(e) != pointer_tag) continue;
    uint16_t type = order.u16(e + 2);
    uint32_t n = order.u32(e + 4);
    if (n == 0) return std::nullopt;
    if (type == kLong || type == kIfd) return order.u32(e + 8);
    if (type == kShort) return order.u16(e + 8);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ExifBlock> parse_tiff(const Window& w) {
  uint8_t header[8];
  if (!w.read(0, header, 8)) return std::nullopt;
  Order order{};
  if (header[0] == 'I' && header[1] == 'I') {
    order.little = true;
  } else if (header[0] == 'M' && header[1] == 'M') {
    order.little = false;
  } else {
    return std::nullopt;
  }
  if (order.u16(header + 2) != 42) return std::nullopt;
  uint32_t ifd0 = order.u32(header + 4);
  if (ifd0 < 8) return std::nullopt;

  ExifBlock block;
  block.little_endian = order.little;
  if (!read_ifd(w, order, ifd0, kPrimaryTags, block.primary)) return std::nullopt;

  // A directory that points back at one already read is a loop: the block is damaged.
  std::vector<uint32_t> visited = {ifd0};
  auto follow = [&](uint16_t pointer_tag, auto& wanted, std::vector<Field>& out) {
    auto offset = pointer_offset(w, order, ifd0, pointer_tag);
    if (!offset) return true;
    if (std::find(visited.begin(), visited.end(), *offset) != visited.end()) return false;
    visited.push_back(*offset);
    return read_ifd(w, order, *offset, wanted, out);
  };
  if (!follow(tag::kExifIfd, kExifTags, block.exif)) return std::nullopt;
  if (!follow(tag::kGpsIfd, kGpsTags, block.gps)) return std::nullopt;
  return block;
}

// ---------------------------------------------------------------------------------------------
// Containers.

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
  uint64_t uint(size_t n) {  // n is 0, 2, 4 or 8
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

// ---------------------------------------------------------------------------------------------
// Values and display texts.

uint64_t element_uint(const Field& f, Order o, size_t i) {
  const uint8_t* p = f.value.data() + i * type_size(f.type);
  switch (f.type) {
    case kByte:
      return p[0];
    case kShort:
      return o.u16(p);
    default:
      return o.u32(p);
  }
}

bool is_unsigned_integer(const Field& f) {
  return (f.type == kByte || f.type == kShort || f.type == kLong) && f.count >= 1;
}

std::pair<uint32_t, uint32_t> rational_at(const Field& f, Order o, size_t i) {
  const uint8_t* p = f.value.data() + i * 8;
  return {o.u32(p), o.u32(p + 4)};
}

// An ASCII value's strings, each without its terminating zero byte. Zero bytes that only pad
// the value do not add empty strings.
std::vector<std::string_view> ascii_strings(const Field& f) {
  std::string_view all(reinterpret_cast<const char*>(f.value.data()), f.value.size());
  while (!all.empty() && all.back() == '\0') all.remove_suffix(1);
  std::vector<std::string_view> out;
  if (all.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t zero = all.find('\0', start);
    out.push_back(all.substr(start, zero == std::string_view::npos ? zero : zero - start));
    if (zero == std::string_view::npos) return out;
    start = zero + 1;
  }
}

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
}

std::string quoted_list(const std::vector<std::string_view>& strings) {
  std::string out;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, strings[i]);
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "YYYY:MM:DD HH:MM:SS" at the start of `s` (anything after position 18 is ignored).
bool is_exif_date(std::string_view s) {
  if (s.size() < 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    char c = s[i];
    bool ok = (i == 4 || i == 7 || i == 13 || i == 16) ? c == ':'
              : i == 10                                ? c == ' '
                                                       : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

// The two spellings of "no date" that cameras write: 19 blanks, or blanks with the separators.
bool is_unknown_date(std::string_view s) {
  if (s.size() != 19) return false;
  bool all_blank = std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
  bool blank_with_colons = true;
  for (size_t i = 0; i < 19; ++i) {
    bool colon_position = i == 4 || i == 7 || i == 13 || i == 16;
    if (s[i] != (colon_position ? ':' : ' ')) blank_with_colons = false;
  }
  return all_blank || blank_with_colons;
}

std::string format_date(std::string_view s) {
  std::string out(s.substr(0, 19));
  out[4] = '-';
  out[7] = '-';
  return out;
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A readable rendering of any value type, for fields stored with an unusual type.
std::string general_form(const Field& f, Order o) {
  if (f.type == kAscii) return quoted_list(ascii_strings(f));
  if (f.type == kUndefined) {
    // Undefined bytes shown as one escaped text, without the zero bytes that pad it.
    std::string_view bytes(reinterpret_cast<const char*>(f.value.data()), f.value.size());
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    std::string out;
    append_quoted(out, bytes);
    return out;
  }
  std::string out;
  const size_t unit = type_size(f.type);
  for (size_t i = 0; i < f.count; ++i) {
    if (i) out += ", ";
    const uint8_t* p = f.value.data() + i * unit;
    switch (f.type) {
      case kByte:
        append_number(out, unsigned(p[0]));
        break;
      case kSByte:
        append_number(out, int(int8_t(p[0])));
        break;
      case kShort:
        append_number(out, o.u16(p));
        break;
      case kSShort:
        append_number(out, int16_t(o.u16(p)));
        break;
      case kLong:
      case kIfd:
        append_number(out, o.u32(p));
        break;
      case kSLong:
        append_number(out, int32_t(o.u32(p)));
        break;
      case kRational:
        append_number(out, o.u32(p));
        out += '/';
        append_number(out, o.u32(p + 4));
        break;
      case kSRational:
        append_number(out, int32_t(o.u32(p)));
        out += '/';
        append_number(out, int32_t(o.u32(p + 4)));
        break;
      case kFloat: {
        uint32_t bits = o.u32(p);
        float v;
        std::memcpy(&v, &bits, 4);
        append_number(out, v);
        break;
      }
      case kDouble: {
        uint64_t bits = o.u64(p);
        double v;
        std::memcpy(&v, &bits, 8);
        append_number(out, v);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

enum class Display { Plain, Date, Reference };

Display display_kind(uint16_t t, Dir dir) {
  if ((dir == Dir::Primary && t == tag::kDateTime) ||
      (dir == Dir::Exif && t == tag::kDateTimeOriginal)) {
    return Display::Date;
  }
  if (dir == Dir::Gps && (t == tag::kGpsLatitudeRef || t == tag::kGpsLongitudeRef)) {
    return Display::Reference;
  }
  return Display::Plain;
}

std::string display_text(const Field& f, Order o, Display kind) {
  if (f.type == kAscii && kind != Display::Plain) {
    auto strings = ascii_strings(f);
    std::string_view first = strings.empty() ? std::string_view() : strings.front();
    if (kind == Display::Date) {
      if (is_exif_date(first)) return format_date(first);
      if (is_unknown_date(first)) return "unknown";
    } else if (first.size() == 1 && first[0] >= 'A' && first[0] <= 'Z') {
      return std::string(first);
    }
  }
  return general_form(f, o);
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_chars(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}
bool is_quote(char c) {
  return c == '"';
}
bool is_space_or_quote(char c) {
  return is_space(c) || c == '"';
}

// A capture date whose text holds nothing but blanks, separators or zero bytes says that the
// camera did not know the time: it counts as absent.
bool is_blank_date(const Field& f) {
  if (f.type != kAscii) return false;
  auto strings = ascii_strings(f);
  if (strings.empty()) return true;
  return std::all_of(strings.front().begin(), strings.front().end(),
                     [](char c) { return c == ' ' || c == ':'; });
}

std::optional<std::string> capture_date(const ExifBlock& b) {
  const std::pair<uint16_t, Dir> sources[] = {{tag::kDateTimeOriginal, Dir::Exif},
                                              {tag::kDateTime, Dir::Primary}};
  for (auto [t, dir] : sources) {
    const Field* f = find_field(b, t, dir);
    if (!f || is_blank_date(*f)) continue;
    auto text = get_string(b, t, dir);
    if (!text) continue;
    return normalize_exif_datetime(*text);
  }
  return std::nullopt;
}

// UTF-8 code points of a text, so that character positions never split one.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// A decimal integer that may start with one sign, as two characters of an offset.
std::optional<int> parse_small_int(std::string_view a, std::string_view b) {
  std::string s = std::string(a) + std::string(b);
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

nlohmann::ordered_json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers.

bool MemoryReader::read_at(uint64_t offset, uint8_t* out, size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  if (n) std::memcpy(out, data_ + offset, n);
  return true;
}

Result<FileReader> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()).message());
  UniqueFd owned(fd);
  struct stat st {};
  uint64_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = uint64_t(st.st_size);
  return FileReader(std::move(owned), size);
}

FileReader::FileReader(UniqueFd fd, uint64_t size)
    : fd_(std::move(fd)), size_(size), buffer_(kFileBufferBytes) {}

bool FileReader::read_direct(uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_.get(), out + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

bool FileReader::read_at(uint64_t offset, uint8_t* out, size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  if (n == 0) return true;
  if (n > buffer_.size()) return read_direct(offset, out, n);
  if (offset < buffer_offset_ || offset + n > buffer_offset_ + buffer_len_) {
    size_t fill = size_t(std::min<uint64_t>(buffer_.size(), size_ - offset));
    buffer_len_ = 0;
    if (!read_direct(offset, buffer_.data(), fill)) return false;
    buffer_offset_ = offset;
    buffer_len_ = fill;
  }
  std::memcpy(out, buffer_.data() + (offset - buffer_offset_), n);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fields.

std::optional<ExifBlock> read_exif_block(ByteReader& in) {
  Located located;
  if (!locate(in, located)) return std::nullopt;
  return parse_tiff(located.window);
}

const Field* find_field(const ExifBlock& block, uint16_t t, Dir dir) {
  const auto& fields = dir == Dir::Primary ? block.primary
                       : dir == Dir::Exif  ? block.exif
                                           : block.gps;
  for (const Field& f : fields) {
    if (f.tag == t) return &f;
  }
  return nullptr;
}

std::optional<std::string> get_string(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f) return std::nullopt;
  std::string text = display_text(*f, Order{block.little_endian}, display_kind(t, dir));
  return std::string(trim_chars(text, is_quote));
}

std::optional<uint32_t> get_uint(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f || !is_unsigned_integer(*f)) return std::nullopt;
  return uint32_t(element_uint(*f, Order{block.little_endian}, 0));
}

std::optional<double> get_rational(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f || f->type != kRational || f->count < 1) return std::nullopt;
  auto [n, d] = rational_at(*f, Order{block.little_endian}, 0);
  return double(n) / double(d);
}

std::optional<std::string> get_rational_string(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f || f->type != kRational || f->count < 1) return std::nullopt;
  auto [n, d] = rational_at(*f, Order{block.little_endian}, 0);
  std::string out;
  append_number(out, n);
  if (d != 1) {
    out += '/';
    append_number(out, d);
  }
  return out;
}

std::optional<double> extract_gps_coord(const ExifBlock& block, uint16_t coord_tag,
                                        uint16_t ref_tag) {
  const Field* f = find_field(block, coord_tag, Dir::Gps);
  if (!f || f->type != kRational || f->count < 3) return std::nullopt;
  Order o{block.little_endian};
  auto part = [&](size_t i) {
    auto [n, d] = rational_at(*f, o, i);
    return double(n) / double(d);
  };
  double value = part(0) + part(1) / 60.0 + part(2) / 3600.0;
  if (auto ref = get_string(block, ref_tag, Dir::Gps)) {
    std::string_view r = trim_chars(*ref, is_space_or_quote);
    if (r == "S" || r == "W") value = -value;
  }
  return value;
}

std::string normalize_exif_datetime(std::string_view text) {
  std::string_view s = trim_chars(trim_chars(text, is_quote), is_space);
  auto chars = characters(s);
  if (chars.size() < 19) return std::string(s);
  std::string out;
  for (size_t i = 0; i < 10; ++i) out += chars[i] == ":" ? std::string_view("-") : chars[i];
  out += 'T';
  for (size_t i = 11; i < 19; ++i) out += chars[i];
  return out;
}

std::optional<int32_t> parse_offset_to_minutes(std::string_view text) {
  std::string_view s = trim_chars(trim_chars(text, is_space), is_quote);
  auto chars = characters(s);
  if (chars.size() < 6) return std::nullopt;
  int sign = chars[0] == "+" ? 1 : chars[0] == "-" ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = parse_small_int(chars[1], chars[2]);
  auto minutes = parse_small_int(chars[4], chars[5]);
  if (!hours || !minutes) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

// ---------------------------------------------------------------------------------------------
// Extraction.

ExifData parse_exif(ByteReader& in) {
  ExifData d;
  auto block = read_exif_block(in);
  if (!block) return d;
  const ExifBlock& b = *block;

  d.width = get_uint(b, tag::kPixelXDimension, Dir::Exif);
  if (!d.width) d.width = get_uint(b, tag::kImageWidth, Dir::Primary);
  d.height = get_uint(b, tag::kPixelYDimension, Dir::Exif);
  if (!d.height) d.height = get_uint(b, tag::kImageLength, Dir::Primary);

  d.taken_at = capture_date(b);

  auto offset = get_string(b, tag::kOffsetTimeOriginal, Dir::Exif);
  if (!offset) offset = get_string(b, tag::kOffsetTime, Dir::Exif);
  if (offset) d.taken_at_offset = parse_offset_to_minutes(*offset);

  if (auto make = get_string(b, tag::kMake, Dir::Primary)) {
    d.camera_make = std::string(trim_chars(*make, is_space));
  }
  if (auto model = get_string(b, tag::kModel, Dir::Primary)) {
    d.camera_model = std::string(trim_chars(*model, is_space));
  }
  d.lens = get_string(b, tag::kLensModel, Dir::Exif);
  d.focal_length = get_rational(b, tag::kFocalLength, Dir::Exif);
  d.aperture = get_rational(b, tag::kFNumber, Dir::Exif);
  d.iso = get_uint(b, tag::kPhotographicSensitivity, Dir::Exif);
  d.exposure_time = get_rational_string(b, tag::kExposureTime, Dir::Exif);
  d.latitude = extract_gps_coord(b, tag::kGpsLatitude, tag::kGpsLatitudeRef);
  d.longitude = extract_gps_coord(b, tag::kGpsLongitude, tag::kGpsLongitudeRef);
  return d;
}

ExifData parse_exif(const uint8_t* data, size_t size) {
  MemoryReader in(data, size);
  return parse_exif(in);
}

nlohmann::ordered_json to_json(const ExifData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["width"] = value_or_null(d.width);
  j["height"] = value_or_null(d.height);
  j["takenAt"] = value_or_null(d.taken_at);
  j["takenAtOffset"] = value_or_null(d.taken_at_offset);
  j["cameraMake"] = value_or_null(d.camera_make);
  j["cameraModel"] = value_or_null(d.camera_model);
  j["lens"] = value_or_null(d.lens);
  j["focalLength"] = number_or_null(d.focal_length);
  j["aperture"] = number_or_null(d.aperture);
  j["iso"] = value_or_null(d.iso);
  j["exposureTime"] = value_or_null(d.exposure_time);
  j["latitude"] = number_or_null(d.latitude);
  j["longitude"] = number_or_null(d.longitude);
  return j;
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

// The reply value. While command results are unordered JSON objects, the members arrive sorted
// by name; the fixed order of `to_json` survives once replies carry ordered JSON.
CmdResult exif_extract(const std::string& path) {
  auto in = FileReader::open(path);
  if (!in) return err("Failed to open file: " + in.error());
  return to_json(parse_exif(*in));
}

CmdResult exif_extract_bytes(const std::vector<uint8_t>& bytes) {
  return to_json(parse_exif(bytes.data(), bytes.size()));
}

}  // namespace korvo::exif
