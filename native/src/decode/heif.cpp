/*
 * Reads HEIF data in two ways. One walks the container's boxes through a byte reader, without the
 * decoder, to find items, properties and the primary picture's shown size. The other opens the
 * bytes with libheif to get sizes, pixels and thumbnails. In the box path the metadata box is
 * located first, then its item tables, and ranges taken from the file are checked against their
 * enclosing box or table before they are used. In the libheif path a context and its primary
 * handle are opened together, and the decoder's interleaved plane is copied, possibly reduced,
 * into a picture that owns its pixels.
 */
#include "decode/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/handles.h"
#include "decode/common.h"

namespace korvo::decode {

using picture::Picture;

namespace {

// The once-flag makes concurrent first calls wait until the library is initialised, and later
// calls return at once. open_heif calls this before it touches any other libheif function.
void init_heif_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

using HeifContext = CHandle<heif_context, heif_context_free>;
using HeifImageHandle = CHandle<heif_image_handle, heif_image_handle_release>;
using HeifImage = CHandle<heif_image, heif_image_release>;

using exif::be16;
using exif::be32;
using exif::be64;
using exif::fourcc;

// The iloc and ipma tables are read whole; files with many items (grid tiles) stay far below.
constexpr uint64_t kMaxTableBytes = 4 * 1024 * 1024;

// The item location table allows its variable fields just these widths in bytes; 0 means that the
// field is absent from the entries.
bool valid_field_size(unsigned n) {
  return n == 0 || n == 4 || n == 8;
}

// One run of an item's bytes. The offset counts from the item's base, not from the start of the
// file.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end of the data
};

// Where an item's bytes lie. Construction 0 places the extents in the file and 1 in the metadata
// box's idat; copy_item refuses other values.
struct ItemLocation {
  unsigned construction = 0;
  uint64_t base = 0;
  std::vector<Extent> extents;
};

// Scans the table's entries in order, because their lengths vary and an item can only be reached
// by stepping over those before it. Gives nothing when the table is damaged, its version is above
// 2 or the item is not listed.
std::optional<ItemLocation> find_item_location(const std::vector<uint8_t>& iloc, uint32_t item) {
  exif::Cursor c{iloc};
  const unsigned version = unsigned(c.uint(1));
  c.skip(3);  // flags
  const uint8_t sizes1 = uint8_t(c.uint(1));
  const uint8_t sizes2 = uint8_t(c.uint(1));
  // Each width takes four bits: a byte of 0x44 means 4-byte offsets and 4-byte lengths. The low
  // half of the second byte is an index width in versions 1 and 2 only, so it is taken as 0
  // otherwise.
  const unsigned offset_size = sizes1 >> 4, length_size = sizes1 & 15;
  const unsigned base_size = sizes2 >> 4;
  const unsigned index_size = (version == 1 || version == 2) ? (sizes2 & 15) : 0;
  if (!c.ok || version > 2 || !valid_field_size(offset_size) || !valid_field_size(length_size) ||
      !valid_field_size(base_size) || !valid_field_size(index_size)) {
    return std::nullopt;
  }
  // The item count and the item ids are both 16 bits wide before version 2 and 32 bits from there
  // on.
  const uint64_t items = c.uint(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items && c.ok; ++i) {
    const uint64_t id = c.uint(version < 2 ? 2 : 4);
    ItemLocation loc;
    // Version 0 entries lack this field, so their items keep construction 0, the file itself. The
    // method is the low four bits.
    if (version >= 1) loc.construction = unsigned(c.uint(2) & 15);
    c.skip(2);  // data reference index
    loc.base = c.uint(base_size);
    const uint64_t extents = c.uint(2);
    const uint64_t extent_bytes = uint64_t(index_size) + offset_size + length_size;
    // Another item's extents are passed over in one step. With 4-byte offsets, 4-byte lengths and
    // no index, three extents skip 3 * 8 = 24 bytes. The product cannot overflow, as the count has
    // 16 bits and an extent takes at most 24 bytes.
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
    // A table that ends inside the wanted entry gives no location at all, rather than a list with
    // extents missing.
    if (!c.ok) return std::nullopt;
    return loc;
  }
  return std::nullopt;
}

// Calls `visit` (id, type) for each item information entry of versions 2 and 3, in order, until
// it returns false.
template <class Visit>
void for_each_item_info(exif::ByteReader& in, const Box& iinf, Visit visit) {
  uint8_t v[1];
  if (!in.read_at(iinf.body, v, 1)) return;
  // The children start after version and flags (4 bytes) and an entry count of 2 bytes in version
  // 0, else 4. The count itself is not used: the box's end bounds the walk.
  const uint64_t first_child = iinf.body + 4 + (v[0] == 0 ? 2 : 4);
  for_each_box(in, first_child, iinf.end, [&](const Box& b) {
    if (b.type != fourcc("infe")) return true;
    uint8_t e[14];
    // Version 2 needs 12 bytes: version and flags 4, id 2, protection index 2, type 4. Version 3
    // has a 4-byte id and so needs 14. Entries that are too short or of another version are passed
    // over, and the walk goes on.
    if (b.end - b.body < 12 || !in.read_at(b.body, e, std::min<uint64_t>(14, b.end - b.body))) {
      return true;
    }
    const uint8_t version = e[0];
    if (version == 2) return visit(uint32_t(be16(e + 4)), be32(e + 8));
    if (version == 3 && b.end - b.body >= 14) return visit(be32(e + 4), be32(e + 10));
    return true;
  });
}

// Copies the extents of an item into `out`, within `max_bytes`; `idat` bounds construction
// method 1.
bool copy_item(exif::ByteReader& in, const ItemLocation& loc, std::optional<Box> idat,
               uint64_t max_bytes, std::vector<uint8_t>& out) {
  // Offsets count from `begin`, so the same checks serve the whole file and the idat box.
  uint64_t begin = 0, end = in.size();
  if (loc.construction == 1) {
    if (!idat) return false;
    begin = idat->body;
    end = idat->end;
  } else if (loc.construction != 0) {
    return false;  // items built from other items are not read
  }
  for (const Extent& x : loc.extents) {
    uint64_t start = loc.base + x.offset;
    // The first test catches a sum that wrapped around 64 bits. The second is made before `begin`
    // is added, so that addition cannot pass `end`.
    if (start < loc.base || start > end - begin) return false;
    start += begin;
    // For an idat body from 1000 to 1100, an offset of 40 with length 0 starts at 1040 and takes
    // the remaining 60 bytes.
    uint64_t length = x.length == 0 ? end - start : x.length;
    // Both limits are tested before the buffer grows, so a false length in the file cannot cause a
    // large allocation. The output starts empty and never exceeds `max_bytes`, which keeps the
    // subtraction from wrapping.
    if (length > end - start || length > max_bytes - out.size()) return false;
    size_t at = out.size();
    out.resize(at + size_t(length));
    if (!in.read_at(start, out.data() + at, size_t(length))) return false;
  }
  return true;
}

// The primary item (pitm) and the boxes of the properties associated with it (ipma into ipco),
// in the order the file lists them; empty when they cannot be read.
struct Primary {
  uint32_t id = 0;
  std::vector<Box> properties;
};
// Works in two stages: pitm gives the primary's id, then ipma gives the indices of its properties
// among ipco's children. A primary without an ipma entry still gives a result, with an empty list.
std::optional<Primary> primary_properties(exif::ByteReader& in, const Box& meta) {
  std::optional<Box> pitm, iprp;
  // The metadata box carries 4 bytes of version and flags before its children. The first box of
  // each type counts and later duplicates are ignored.
  for_each_box(in, meta.body + 4, meta.end, [&](const Box& b) {
    if (b.type == fourcc("pitm") && !pitm) pitm = b;
    if (b.type == fourcc("iprp") && !iprp) iprp = b;
    return true;
  });
  if (!pitm || !iprp) return std::nullopt;
  // Eight bytes hold the largest form: version and flags, then a 32-bit id.
  std::vector<uint8_t> id(size_t(std::min<uint64_t>(pitm->end - pitm->body, 8)));
  if (!in.read_at(pitm->body, id.data(), id.size())) return std::nullopt;
  exif::Cursor p{id};
  const unsigned pitm_version = unsigned(p.uint(1));
  p.skip(3);  // flags
  const uint64_t primary = p.uint(pitm_version == 0 ? 2 : 4);
  if (!p.ok) return std::nullopt;
  std::vector<Box> properties;
  std::optional<Box> ipma;
  // The iprp box has no version field, so its children start right at its body. ipma is only noted
  // here and parsed after the walk, so the property list is ready whichever of the two boxes comes
  // first.
  for_each_box(in, iprp->body, iprp->end, [&](const Box& b) {
    if (b.type == fourcc("ipco") && properties.empty()) {
      for_each_box(in, b.body, b.end, [&](const Box& c) {
        properties.push_back(c);
        // An association's index has at most 15 bits, so properties past 32767 could not be
        // referred to.
        return properties.size() < 32768;
      });
    }
    if (b.type == fourcc("ipma") && !ipma) ipma = b;
    return true;
  });
  if (!ipma || ipma->end - ipma->body > kMaxTableBytes) return std::nullopt;
  std::vector<uint8_t> table(size_t(ipma->end - ipma->body));
  if (!in.read_at(ipma->body, table.data(), table.size())) return std::nullopt;
  exif::Cursor c{table};
  const unsigned version = unsigned(c.uint(1));
  const bool wide_index = (c.uint(3) & 1) != 0;  // flags
  const uint64_t entries = c.uint(4);
  std::vector<Box> associated;
  for (uint64_t i = 0; i < entries && c.ok; ++i) {
    const uint64_t item = c.uint(version < 1 ? 2 : 4);
    const uint64_t count = c.uint(1);
    for (uint64_t a = 0; a < count && c.ok; ++a) {
      // The top bit marks a property as essential and is masked off. A one-byte entry of 0x83
      // therefore means property 3, which is properties[2], as indices start at 1.
      const uint64_t index = wide_index ? c.uint(2) & 0x7FFF : c.uint(1) & 0x7F;
      // Index 0 stands for no property. The index has already been read at this point, so skipping
      // an association keeps the cursor in step.
      if (item != primary || index == 0 || index > properties.size()) continue;
      associated.push_back(properties[size_t(index - 1)]);
    }
    // Nothing after the primary's entry is read, so damage further on in the table does not
    // matter.
    if (item == primary) break;
  }
  if (!c.ok) return std::nullopt;
  return Primary{uint32_t(primary), std::move(associated)};
}

// A property's body, of at most `n` bytes; empty when it is shorter.
std::optional<std::vector<uint8_t>> property_body(exif::ByteReader& in, const Box& b, size_t n) {
  if (b.end - b.body < n) return std::nullopt;
  std::vector<uint8_t> body(n);
  if (!in.read_at(b.body, body.data(), n)) return std::nullopt;
  return body;
}

// The clean aperture's side: a positive fraction rounded to the nearest pixel, within `side`.
std::optional<uint32_t> aperture_side(uint32_t num, uint32_t den, uint32_t side) {
  if (den == 0) return std::nullopt;
  // Adding half the denominator rounds to nearest: 1001/2 gives (1001 + 1) / 2 = 501. The sum is
  // made in 64 bits because the numerator may fill all 32.
  const uint64_t rounded = (uint64_t(num) + den / 2) / den;
  if (rounded == 0) return std::nullopt;
  return uint32_t(std::min<uint64_t>(rounded, side));
}

// A grid's output size, from its descriptor: version, flags, rows and columns less one, then
// the width and height in 16 bits (32 with flag 1).
std::optional<PictureSize> grid_size(const std::vector<uint8_t>& d) {
  // Eight bytes hold the four single-byte fields and two 16-bit sides; the 32-bit form needs 12.
  if (d.size() < 8 || d[0] != 0) return std::nullopt;
  if ((d[1] & 1) == 0) return PictureSize{be16(d.data() + 4), be16(d.data() + 6)};
  if (d.size() < 12) return std::nullopt;
  return PictureSize{be32(d.data() + 4), be32(d.data() + 8)};
}

// The primary picture's size as shown: its extent (ispe; a grid's from its descriptor, as the
// decoder takes it), then the crops (clap) and rotations (irot) in their order; mirroring
// (imir) keeps the size.
std::optional<PictureSize> shown_size(exif::ByteReader& in, const Box& meta,
                                      const Primary& primary) {
  const std::vector<Box>& props = primary.properties;
  std::optional<PictureSize> size;
  const HeifItems items = heif_items(in, meta);
  if (items.iinf && items.iloc &&
      item_type(in, *items.iinf, primary.id) == std::optional(fourcc("grid"))) {
    // The descriptor takes 12 bytes at most, so 64 is ample. When it cannot be read, the size
    // stays empty and the loop below falls back on ispe.
    if (auto d = read_item(in, items, primary.id, 64)) size = grid_size(*d);
  }
  for (const Box& b : props) {
    if (size) break;
    if (b.type != fourcc("ispe")) continue;
    auto body = property_body(in, b, 12);  // version and flags, width, height
    if (!body) return std::nullopt;
    size = PictureSize{be32(body->data() + 4), be32(body->data() + 8)};
  }
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  // The order matters, since a crop applies to the sides as they stand at that point. An extent of
  // 4000x3000 turned a quarter is 3000x4000, and a crop to 2000x4000 after it fits; before the
  // turn its height would be limited to 3000.
  for (const Box& b : props) {
    if (b.type == fourcc("irot")) {
      auto body = property_body(in, b, 1);
      if (!body) return std::nullopt;
      // The low two bits count quarter turns. Turns of 1 and 3 swap the sides, while 0 and 2 leave
      // them.
      if (((*body)[0] & 3) % 2 == 1) std::swap(size->width, size->height);
    } else if (b.type == fourcc("clap")) {
      // All four fractions must be present, but just the first two are used, because the offsets
      // move the crop without changing its size.
      auto body = property_body(in, b, 32);  // width, height, offsets: each a fraction
      if (!body) return std::nullopt;
      const uint8_t* p = body->data();
      auto w = aperture_side(be32(p), be32(p + 4), size->width);
      auto h = aperture_side(be32(p + 8), be32(p + 12), size->height);
      if (!w || !h) return std::nullopt;
      *size = PictureSize{*w, *h};
    }
  }
  return size;
}

// Members are destroyed in reverse order, so the primary handle is released before its context.
// Keep the context declared first.
struct HeifFile {
  HeifContext ctx;
  HeifImageHandle primary;
};

// The context reads straight from `bytes` without copying them, so the caller's buffer must stay
// alive and unchanged as long as the returned HeifFile is in use.
Result<HeifFile> open_heif(std::span<const uint8_t> bytes) {
  init_heif_once();
  HeifFile f{HeifContext(heif_context_alloc()), HeifImageHandle(nullptr)};
  if (!f.ctx) return err("out of memory");
  heif_error e =
      heif_context_read_from_memory_without_copy(f.ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return err(e.message);
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(f.ctx.get(), &raw_handle);
  if (e.code != heif_error_Ok) return err(e.message);
  // The handle is owned from here on. On the error paths above there is no handle to release.
  f.primary.reset(raw_handle);
  return f;
}

// The handle's picture, reduced by `shrink` (blocks averaged) as it is copied out of the
// decoder's interleaved plane.
Result<Picture> decode_heif_handle(heif_image_handle* handle, uint64_t limit, uint32_t shrink) {
  const int w = heif_image_handle_get_width(handle);
  const int h = heif_image_handle_get_height(handle);
  if (w <= 0 || h <= 0) return err("the HEIF image has no pixels");
  // The budget is tested on the handle's sides, before libheif allocates the decoded picture.
  if (Status s = check_budget(uint32_t(w), uint32_t(h), limit); !s)
    return std::move(s).take_error();
  heif_image* raw_image = nullptr;
  heif_error e = heif_decode_image(handle, &raw_image, heif_colorspace_RGB,
                                   heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) return err(e.message);
  HeifImage image(raw_image);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // From here on the sides come from the decoded plane, not from the handle, since the loops below
  // must stay within what was really decoded.
  const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || iw <= 0 || ih <= 0 || stride < iw * 3) return err("the HEIF image has no pixels");
  shrink = std::max(1u, shrink);
  auto pic = allocate(scaled_side(uint32_t(iw), shrink), scaled_side(uint32_t(ih), shrink), 3);
  if (!pic) return pic;
  // Rows are copied one by one because the decoder's stride may be longer than three bytes per
  // pixel.
  if (shrink == 1) {
    for (int y = 0; y < ih; ++y)
      std::memcpy(pic->row(uint32_t(y)), plane + size_t(y) * size_t(stride), pic->stride());
    return pic;
  }
  // One output row's channel sums. The source is read a row at a time and reused sums are cleared
  // per block row, so the extra memory is a single row.
  std::vector<uint32_t> sums(size_t(pic->width) * 3);
  for (uint32_t oy = 0; oy < pic->height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const uint32_t y0 = oy * shrink, y1 = std::min(uint32_t(ih), y0 + shrink);
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* s = plane + size_t(y) * size_t(stride);
      for (uint32_t x = 0; x < uint32_t(iw); ++x)
        for (int c = 0; c < 3; ++c) sums[size_t(x / shrink) * 3 + c] += s[size_t(x) * 3 + c];
    }
    uint8_t* d = pic->row(oy);
    for (uint32_t ox = 0; ox < pic->width; ++ox) {
      // Blocks at the right and bottom edges may be partial, so each is divided by its own pixel
      // count. With a width of 10 and a shrink of 4 the last block starts at 8 and is 2 wide; over
      // 4 rows, n is 8.
      const uint32_t bw = std::min(uint32_t(iw), (ox + 1) * shrink) - ox * shrink;
      const uint32_t n = bw * (y1 - y0);
      // Half of n is added to round to nearest: a sum of 1020 over 8 pixels gives 1024 / 8 = 128.
      for (int c = 0; c < 3; ++c) d[ox * 3 + c] = uint8_t((sums[ox * 3 + c] + n / 2) / n);
    }
  }
  return pic;
}

}  // namespace

// The stated size includes the header. At position 100 a plain box of size 24 has its body at 108
// and its end at 124.
std::optional<Box> read_box(exif::ByteReader& in, uint64_t pos, uint64_t limit) {
  if (pos > limit || limit - pos < 8) return std::nullopt;
  uint8_t h[16];
  if (!in.read_at(pos, h, 8)) return std::nullopt;
  uint64_t size = be32(h);
  uint64_t header = 8;
  // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
  // bytes long.
  if (size == 1) {
    if (limit - pos < 16 || !in.read_at(pos + 8, h + 8, 8)) return std::nullopt;
    size = be64(h + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;  // to the end of the enclosing box
  }
  // Refusing a size below the header's also guarantees that for_each_box moves forward with each
  // box and cannot loop in place.
  if (size < header || size > limit - pos) return std::nullopt;
  return Box{be32(h + 4), pos + header, pos + size};
}

// Collects the boxes in one walk and keeps the first of each type. A missing one stays empty, and
// callers test for it before use.
HeifItems heif_items(exif::ByteReader& in, const Box& meta) {
  HeifItems items;
  for_each_box(in, meta.body + 4, meta.end, [&](const Box& b) {
    if (b.type == fourcc("iinf") && !items.iinf) items.iinf = b;
    if (b.type == fourcc("iloc") && !items.iloc) items.iloc = b;
    if (b.type == fourcc("idat") && !items.idat) items.idat = b;
    return true;
  });
  return items;
}

// Entries are visited in file order, and the visitor returns false once it has a match, which ends
// the walk.
std::optional<uint32_t> find_item(exif::ByteReader& in, const Box& iinf, uint32_t type) {
  std::optional<uint32_t> found;
  for_each_item_info(in, iinf, [&](uint32_t id, uint32_t t) {
    if (t == type) found = id;
    return !found;
  });
  return found;
}

// The reverse lookup of find_item. An item whose entry is of a version other than 2 or 3 has no
// type here.
std::optional<uint32_t> item_type(exif::ByteReader& in, const Box& iinf, uint32_t id) {
  std::optional<uint32_t> found;
  for_each_item_info(in, iinf, [&](uint32_t i, uint32_t t) {
    if (i == id) found = t;
    return !found;
  });
  return found;
}

std::optional<std::vector<uint8_t>> read_item(exif::ByteReader& in, const HeifItems& items,
                                              uint32_t id, uint64_t max_bytes) {
  if (!items.iloc) return std::nullopt;
  const uint64_t iloc_size = items.iloc->end - items.iloc->body;
  // The table's size comes from the file, so it is limited before memory is reserved for it.
  if (iloc_size > kMaxTableBytes) return std::nullopt;
  std::vector<uint8_t> table(iloc_size);
  if (!in.read_at(items.iloc->body, table.data(), table.size())) return std::nullopt;
  auto loc = find_item_location(table, id);
  std::vector<uint8_t> out;
  if (!loc || !copy_item(in, *loc, items.idat, max_bytes, out)) return std::nullopt;
  return out;
}

// Steps from one top-level box to the next by their headers alone, so the media data is not read.
std::optional<Box> find_meta(exif::ByteReader& in) {
  std::optional<Box> meta;
  for_each_box(in, 0, in.size(), [&](const Box& b) {
    if (b.type == fourcc("meta")) meta = b;
    return !meta;
  });
  return meta;
}

std::optional<HeifHeader> heif_header(exif::ByteReader& in) {
  auto meta = find_meta(in);
  if (!meta) return std::nullopt;
  HeifHeader header;
  auto primary = primary_properties(in, *meta);
  // The metadata box exists but its primary item cannot be resolved: the caller gets a header with
  // no size and no turn, which differs from the empty result for a file without that box.
  if (!primary) return header;
  for (const Box& b : primary->properties) {
    uint8_t angle = 0;
    // The first rotation that can be read decides the flag. An angle of 1 or 3 sets it; 2, a half
    // turn, does not.
    if (b.type != fourcc("irot") || b.end <= b.body || !in.read_at(b.body, &angle, 1)) continue;
    header.quarter_turned = (angle & 3) % 2 == 1;
    break;
  }
  header.size = shown_size(in, *meta, *primary);
  return header;
}

// Opens the file and asks the primary handle for its sides; no pixels are decoded.
Result<HeifSize> heif_size(std::span<const uint8_t> bytes) {
  auto f = open_heif(bytes);
  if (!f) return std::move(f).take_error();
  const int w = heif_image_handle_get_width(f->primary.get());
  const int h = heif_image_handle_get_height(f->primary.get());
  if (w <= 0 || h <= 0) return err("the HEIF image has no pixels");
  return HeifSize{uint32_t(w), uint32_t(h)};
}

Result<Picture> decode_heif(std::span<const uint8_t> bytes, uint32_t shrink) {
  auto f = open_heif(bytes);
  if (!f) return std::move(f).take_error();
  // The larger limit applies only when the result is reduced. A shrink of 0 counts as 1, both here
  // and in the copy.
  return decode_heif_handle(f->primary.get(), shrink > 1 ? kMaxHeifPixels : kMaxPixels, shrink);
}

std::optional<Result<Picture>> decode_heif_thumbnail(std::span<const uint8_t> bytes,
                                                     uint32_t min_side) {
  auto f = open_heif(bytes);
  // A file that does not open is reported like one without a thumbnail. An error inside the result
  // therefore means that a suitable thumbnail was found but failed to decode.
  if (!f) return std::nullopt;
  heif_image_handle* primary = f->primary.get();
  const double pw = heif_image_handle_get_width(primary),
               ph = heif_image_handle_get_height(primary);
  const int n = heif_image_handle_get_number_of_thumbnails(primary);
  if (n <= 0 || pw <= 0 || ph <= 0) return std::nullopt;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  // The count returned bounds the loop, as it may be lower than the number asked for.
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), n);
  HeifImageHandle best(nullptr);
  int best_side = 0;
  for (int i = 0; i < listed; ++i) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(primary, ids[size_t(i)], &raw).code != heif_error_Ok)
      continue;
    // Owning each candidate at once releases it when it is rejected by the checks below.
    HeifImageHandle t(raw);
    const int tw = heif_image_handle_get_width(t.get()), th = heif_image_handle_get_height(t.get());
    const int side = std::max(tw, th);
    // The same shape: each side within a pixel of the primary's scaled by the longer sides.
    const double r = side / std::max(pw, ph);
    // For a primary of 4000x3000 a 320x240 thumbnail has r = 0.08 and an expected height of 240,
    // so it passes. One of 320x212 is 28 pixels off and is refused, as it would show a cropped or
    // padded picture.
    const bool same_shape =
        tw > 0 && th > 0 && std::abs(tw - pw * r) <= 1 && std::abs(th - ph * r) <= 1;
    // The strict comparison keeps the first of several thumbnails of equal size.
    if (!same_shape || side < int(min_side) || side <= best_side) continue;
    best_side = side;
    best = std::move(t);
  }
  if (!best) return std::nullopt;
  return decode_heif_handle(best.get(), kMaxPixels, 1);
}

}  // namespace korvo::decode
