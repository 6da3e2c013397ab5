// HEIC/HEIF through libheif: the primary picture with the container's rotation and mirroring
// applied, its size, and the file's own thumbnails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/picture.h"

namespace korvo::decode {

// The boxes of the ISO base media format that HEIF files are made of.
struct Box {
  uint32_t type = 0;
  uint64_t body = 0;  // first byte after the header
  uint64_t end = 0;   // one past the last byte
};

// The box at `pos`, which must end by `limit`; empty when it is malformed.
std::optional<Box> read_box(exif::ByteReader& in, uint64_t pos, uint64_t limit);

// Calls `visit` for each child box in [begin, end); stops at the first malformed one.
template <class Visit>
void for_each_box(exif::ByteReader& in, uint64_t begin, uint64_t end, Visit visit) {
  for (uint64_t pos = begin; pos < end;) {
    auto box = read_box(in, pos, end);
    if (!box) return;
    if (!visit(*box)) return;
    pos = box->end;
  }
}

// The file's top-level metadata box.
std::optional<Box> find_meta(exif::ByteReader& in);

// The metadata box's children that locate its items.
struct HeifItems {
  std::optional<Box> iinf;  // item types
  std::optional<Box> iloc;  // item places
  std::optional<Box> idat;  // item data kept in the metadata box
};
HeifItems heif_items(exif::ByteReader& in, const Box& meta);
// The id of the first item of the given type (a four-character code, as `exif::fourcc` gives).
std::optional<uint32_t> find_item(exif::ByteReader& in, const Box& iinf, uint32_t type);
// The type of the item `id`.
std::optional<uint32_t> item_type(exif::ByteReader& in, const Box& iinf, uint32_t id);
// An item's bytes, its extents in order, when they are at most `max_bytes`; empty when they
// cannot be read or are built from other items.
std::optional<std::vector<uint8_t>> read_item(exif::ByteReader& in, const HeifItems& items,
                                              uint32_t id, uint64_t max_bytes);

// What the container's boxes say of the primary picture, read without decoding it: its size as
// shown (the spatial extent with the clean-aperture crop and the rotation applied, in the order
// the file lists them; empty when the extent is missing or damaged), and whether its rotation
// turns it a quarter. Empty when the file has no metadata box.
struct HeifHeader {
  std::optional<PictureSize> size;
  bool quarter_turned = false;
};
std::optional<HeifHeader> heif_header(exif::ByteReader& in);

struct HeifSize {
  uint32_t width = 0;  // of the primary picture as shown (rotation applied)
  uint32_t height = 0;
};
Result<HeifSize> heif_size(std::span<const uint8_t> bytes);

// The primary picture of a HEIC/HEIF file with the container's rotation and mirroring applied,
// within kMaxPixels. With `shrink` > 1 it may have up to kMaxHeifPixels and comes reduced: each
// side divided by `shrink` and rounded up, every pixel the mean of its block of the decoder's
// output, so no full-size copy is made.
Result<picture::Picture> decode_heif(std::span<const uint8_t> bytes, uint32_t shrink = 1);

// The file's own thumbnail of the primary picture, when one has at least `min_side` pixels on
// its longer side and the primary's shape (within a pixel's rounding): its largest such,
// rotated and mirrored like the primary. Empty when there is none.
std::optional<Result<picture::Picture>> decode_heif_thumbnail(std::span<const uint8_t> bytes,
                                                              uint32_t min_side);

}  // namespace korvo::decode
