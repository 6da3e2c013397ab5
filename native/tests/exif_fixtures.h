// Hand-assembled EXIF blocks and the containers that carry them, for the EXIF tests and the
// fuzzer's seed corpus. Header-only so the fuzz build can use it without the test library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::test::exif {

using Bytes = std::vector<uint8_t>;

// One IFD entry, values given logically and encoded in the block's byte order.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint64_t> numbers;  // elements of numeric types (rationals: n, d, n, d, ...)
  Bytes raw;                      // ASCII / UNDEFINED bytes, or a raw value that overrides
  std::optional<uint32_t> offset_override;  // a value offset to write instead of the real one
};

inline Entry ascii(uint16_t tag, std::string_view text) {
  Entry e{tag, 2, 0, {}, Bytes(text.begin(), text.end())};
  e.raw.push_back(0);
  e.count = uint32_t(e.raw.size());
  return e;
}
// ASCII bytes exactly as given (no terminating zero added).
inline Entry ascii_raw(uint16_t tag, std::string_view bytes) {
  Entry e{tag, 2, 0, {}, Bytes(bytes.begin(), bytes.end())};
  e.count = uint32_t(e.raw.size());
  return e;
}
inline Entry undefined(uint16_t tag, std::string_view bytes) {
  Entry e{tag, 7, 0, {}, Bytes(bytes.begin(), bytes.end())};
  e.count = uint32_t(e.raw.size());
  return e;
}
inline Entry numbers(uint16_t tag, uint16_t type, std::vector<uint64_t> values) {
  uint32_t count = uint32_t(type == 5 || type == 10 ? values.size() / 2 : values.size());
  return Entry{tag, type, count, std::move(values), {}};
}
inline Entry byte_(uint16_t tag, uint8_t v) {
  return numbers(tag, 1, {v});
}
inline Entry short_(uint16_t tag, uint16_t v) {
  return numbers(tag, 3, {v});
}
inline Entry long_(uint16_t tag, uint32_t v) {
  return numbers(tag, 4, {v});
}
inline Entry rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values) {
  std::vector<uint64_t> flat;
  for (auto [n, d] : values) {
    flat.push_back(n);
    flat.push_back(d);
  }
  return numbers(tag, 5, std::move(flat));
}
inline Entry srational(uint16_t tag, int32_t n, int32_t d) {
  return numbers(tag, 10, {uint32_t(n), uint32_t(d)});
}

struct Ifd {
  std::vector<Entry> entries;
};

struct TiffSpec {
  bool little_endian = true;
  Ifd ifd0;
  std::optional<Ifd> exif;
  std::optional<Ifd> gps;
  std::optional<Ifd> ifd1;  // the thumbnail directory, linked from IFD0
};

class Writer {
 public:
  explicit Writer(bool little) : little_(little) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    if (little_) {
      u8(uint8_t(v));
      u8(uint8_t(v >> 8));
    } else {
      u8(uint8_t(v >> 8));
      u8(uint8_t(v));
    }
  }
  void u32(uint32_t v) {
    if (little_) {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    } else {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    }
  }
  void put_u32(size_t at, uint32_t v) {
    Writer w(little_);
    w.u32(v);
    for (size_t i = 0; i < 4; ++i) out_[at + i] = w.out_[i];
  }
  Bytes& bytes() { return out_; }

 private:
  bool little_;
  Bytes out_;
};

inline size_t unit_size(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    default:
      return 8;
  }
}

inline Bytes encode_value(const Entry& e, bool little) {
  if (!e.raw.empty() || e.numbers.empty()) return e.raw;
  Writer w(little);
  for (uint64_t v : e.numbers) {
    size_t unit = unit_size(e.type);
    if (e.type == 5 || e.type == 10) unit = 4;  // each half of a rational
    if (unit == 1) w.u8(uint8_t(v));
    if (unit == 2) w.u16(uint16_t(v));
    if (unit == 4) w.u32(uint32_t(v));
  }
  return w.bytes();
}

// Writes one directory at the writer's end; values longer than 4 bytes follow it. Returns the
// position of the next-IFD link so the caller can patch it.
inline size_t write_ifd(Writer& w, const Ifd& ifd, bool little,
                        const std::vector<std::pair<uint16_t, uint32_t>>& pointers,
                        std::vector<std::pair<size_t, int>>& pointer_slots) {
  std::vector<Entry> all = ifd.entries;
  for (auto [tag, _] : pointers) all.push_back(long_(tag, 0));
  const size_t start = w.bytes().size();
  w.u16(uint16_t(all.size()));
  std::vector<std::pair<size_t, Bytes>> deferred;
  for (size_t i = 0; i < all.size(); ++i) {
    const Entry& e = all[i];
    w.u16(e.tag);
    w.u16(e.type);
    w.u32(e.count);
    Bytes value = encode_value(e, little);
    size_t slot = w.bytes().size();
    if (i >= ifd.entries.size()) {
      pointer_slots.push_back({slot, int(i - ifd.entries.size())});
      w.u32(0);
    } else if (e.offset_override) {
      w.u32(*e.offset_override);
    } else if (value.size() <= 4) {
      for (size_t k = 0; k < 4; ++k) w.u8(k < value.size() ? value[k] : 0);
    } else {
      w.u32(0);
      deferred.push_back({slot, std::move(value)});
    }
  }
  size_t next_link = w.bytes().size();
  w.u32(0);
  for (auto& [slot, value] : deferred) {
    if (w.bytes().size() % 2) w.u8(0);
    w.put_u32(slot, uint32_t(w.bytes().size()));
    w.bytes().insert(w.bytes().end(), value.begin(), value.end());
  }
  (void)start;
  return next_link;
}

inline Bytes tiff(const TiffSpec& layout) {
  const bool le = layout.little_endian;
  Writer w(le);
  if (le) {
    w.u8('I');
    w.u8('I');
  } else {
    w.u8('M');
    w.u8('M');
  }
  w.u16(42);
  w.u32(8);
  std::vector<std::pair<uint16_t, uint32_t>> pointers;
  if (layout.exif) pointers.push_back({34665, 0});
  if (layout.gps) pointers.push_back({34853, 0});
  std::vector<std::pair<size_t, int>> slots;
  size_t ifd0_next = write_ifd(w, layout.ifd0, le, pointers, slots);
  std::vector<std::pair<size_t, int>> unused;
  int index = 0;
  auto place = [&](const std::optional<Ifd>& ifd) {
    if (!ifd) return;
    if (w.bytes().size() % 2) w.u8(0);
    for (auto [slot, which] : slots) {
      if (which == index) w.put_u32(slot, uint32_t(w.bytes().size()));
    }
    ++index;
    write_ifd(w, *ifd, le, {}, unused);
  };
  place(layout.exif);
  place(layout.gps);
  if (layout.ifd1) {
    if (w.bytes().size() % 2) w.u8(0);
    w.put_u32(ifd0_next, uint32_t(w.bytes().size()));
    write_ifd(w, *layout.ifd1, le, {}, unused);
  }
  return w.bytes();
}

// --- containers -----------------------------------------------------------------------------

inline void put_be16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put_be32(Bytes& b, uint32_t v) {
  put_be16(b, uint16_t(v >> 16));
  put_be16(b, uint16_t(v));
}
inline void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_text(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}
inline void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

inline Bytes jpeg_segment(uint8_t marker, const Bytes& data) {
  Bytes b = {0xFF, marker};
  put_be16(b, uint16_t(data.size() + 2));
  append(b, data);
  return b;
}

// SOI, a JFIF APP0, an XMP APP1 (which must be skipped), the EXIF APP1, then a token scan.
inline Bytes jpeg(const Bytes& tiff_block) {
  Bytes b = {0xFF, 0xD8};
  Bytes jfif;
  put_text(jfif, std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  append(b, jpeg_segment(0xE0, jfif));
  Bytes xmp;
  put_text(xmp, std::string_view("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
  append(b, jpeg_segment(0xE1, xmp));
  Bytes exif;
  put_text(exif, std::string_view("Exif\0\0", 6));
  append(exif, tiff_block);
  append(b, jpeg_segment(0xE1, exif));
  append(b, jpeg_segment(0xDA, Bytes{1, 1, 0, 0, 0x3F, 0}));
  append(b, Bytes{0x12, 0x34, 0xFF, 0xD9});
  return b;
}

inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes b;
  put_be32(b, uint32_t(data.size()));
  Bytes body;
  put_text(body, type);
  append(body, data);
  append(b, body);
  put_be32(b, crc32(body.data(), body.size()));
  return b;
}

inline Bytes png(const std::optional<Bytes>& tiff_block) {
  Bytes b;
  put_text(b, std::string_view("\x89PNG\r\n\x1a\n", 8));
  Bytes ihdr;
  put_be32(ihdr, 1);
  put_be32(ihdr, 1);
  put_text(ihdr, std::string_view("\x08\x00\x00\x00\x00", 5));
  append(b, png_chunk("IHDR", ihdr));
  append(b, png_chunk("IDAT", Bytes{0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}));
  if (tiff_block) append(b, png_chunk("eXIf", *tiff_block));  // after the image data
  append(b, png_chunk("IEND", {}));
  return b;
}

inline Bytes riff_chunk(std::string_view type, const Bytes& data) {
  Bytes b;
  put_text(b, type);
  put_le32(b, uint32_t(data.size()));
  append(b, data);
  if (data.size() % 2) b.push_back(0);
  return b;
}

inline Bytes webp(const Bytes& tiff_block) {
  Bytes chunks;
  Bytes vp8x = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // EXIF flag, 1 x 1 canvas
  append(chunks, riff_chunk("VP8X", vp8x));
  append(chunks, riff_chunk("VP8L", Bytes{0x2F, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88,
                                          0xFE, 0x07, 0x00}));  // odd length on purpose
  append(chunks, riff_chunk("EXIF", tiff_block));
  Bytes b;
  put_text(b, "RIFF");
  put_le32(b, uint32_t(chunks.size() + 4));
  put_text(b, "WEBP");
  append(b, chunks);
  return b;
}

inline Bytes box(std::string_view type, const Bytes& body) {
  Bytes b;
  put_be32(b, uint32_t(body.size() + 8));
  put_text(b, type);
  append(b, body);
  return b;
}
inline Bytes full_box(std::string_view type, uint8_t version, const Bytes& body) {
  Bytes b = {version, 0, 0, 0};
  append(b, body);
  return box(type, b);
}

struct HeifOptions {
  bool in_idat = false;      // construction method 1: the item lives in an idat box
  size_t split_at = 0;       // > 0: the item is stored as two extents split here
  uint8_t infe_version = 2;  // 2 or 3
};

// ftyp, meta (hdlr, pitm, iinf with an image item and an Exif item, iloc), then mdat. The Exif
// item is the 4-byte offset 6, "Exif\0\0" and the TIFF block.
inline Bytes heif(const Bytes& tiff_block, HeifOptions opt = {}) {
  Bytes item;
  put_be32(item, 6);
  put_text(item, std::string_view("Exif\0\0", 6));
  append(item, tiff_block);

  Bytes ftyp;
  put_text(ftyp, "heic");
  put_be32(ftyp, 0);
  put_text(ftyp, "mif1heic");
  Bytes ftyp_box = box("ftyp", ftyp);

  Bytes hdlr;
  put_be32(hdlr, 0);
  put_text(hdlr, "pict");
  hdlr.resize(hdlr.size() + 12, 0);
  hdlr.push_back(0);
  Bytes pitm;
  put_be16(pitm, 1);

  auto infe = [&](uint32_t id, std::string_view type) {
    Bytes b;
    if (opt.infe_version == 3) {
      put_be32(b, id);
    } else {
      put_be16(b, uint16_t(id));
    }
    put_be16(b, 0);
    put_text(b, type);
    b.push_back(0);  // empty name
    return full_box("infe", opt.infe_version, b);
  };
  Bytes iinf;
  put_be16(iinf, 2);
  append(iinf, infe(1, "hvc1"));
  append(iinf, infe(2, "Exif"));

  // Extents of the Exif item, relative to the file (method 0) or to the idat data (method 1).
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  if (opt.split_at > 0 && opt.split_at < item.size()) {
    pieces = {{0, uint32_t(opt.split_at)},
              {uint32_t(opt.split_at), uint32_t(item.size() - opt.split_at)}};
  } else {
    pieces = {{0, uint32_t(item.size())}};
  }
  const Bytes image_data = {0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x10};
  auto make_iloc = [&](uint32_t image_offset, uint32_t exif_base) {
    Bytes b;
    b.push_back(0x44);  // offset and length are 4 bytes
    b.push_back(0x00);  // no base offset, no index
    put_be16(b, 2);
    put_be16(b, 1);       // the image item
    put_be16(b, 0x0000);  // construction method 0
    put_be16(b, 0);
    put_be16(b, 1);
    put_be32(b, image_offset);
    put_be32(b, uint32_t(image_data.size()));
    put_be16(b, 2);  // the Exif item
    put_be16(b, opt.in_idat ? 1 : 0);
    put_be16(b, 0);
    put_be16(b, uint16_t(pieces.size()));
    for (auto [off, len] : pieces) {
      put_be32(b, exif_base + off);
      put_be32(b, len);
    }
    return full_box("iloc", 1, b);
  };

  auto assemble = [&](uint32_t image_offset, uint32_t exif_base) {
    Bytes meta_body;
    append(meta_body, full_box("hdlr", 0, hdlr));
    append(meta_body, full_box("pitm", 0, pitm));
    append(meta_body, full_box("iinf", 0, iinf));
    append(meta_body, make_iloc(image_offset, exif_base));
    if (opt.in_idat) append(meta_body, box("idat", item));
    Bytes file = ftyp_box;
    append(file, full_box("meta", 0, meta_body));
    Bytes mdat = image_data;
    if (!opt.in_idat) append(mdat, item);
    append(file, box("mdat", mdat));
    return file;
  };
  // Two passes: the first learns where mdat's data starts.
  Bytes draft = assemble(0, 0);
  const uint32_t mdat_data =
      uint32_t(draft.size() - (image_data.size() + (opt.in_idat ? 0 : item.size())));
  return assemble(mdat_data, opt.in_idat ? 0 : mdat_data + uint32_t(image_data.size()));
}

// --- the sample photo -----------------------------------------------------------------------

// The reference photo: a Canon with date, offset, exposure, lens and a position in Tokyo.
inline TiffSpec sample_photo(bool little_endian = true, std::string_view lat_ref = "N",
                             std::string_view lon_ref = "E") {
  TiffSpec s;
  s.little_endian = little_endian;
  s.ifd0.entries = {long_(256, 160),     long_(257, 120),
                    ascii(271, "Canon"), ascii(272, "Canon EOS R5"),
                    short_(274, 6),      ascii(306, "2024:01:16 09:00:00")};
  s.exif =
      Ifd{{rational(33434, {{1, 250}}), rational(33437, {{28, 10}}), short_(34855, 400),
           ascii(36867, "2024:01:15 14:30:45"), ascii(36881, "+09:00"), rational(37386, {{50, 1}}),
           long_(40962, 8192), long_(40963, 5464), ascii(42036, "RF24-70mm F2.8 L IS USM")}};
  s.gps = Ifd{{ascii(1, lat_ref), rational(2, {{35, 1}, {40, 1}, {30, 1}}), ascii(3, lon_ref),
               rational(4, {{139, 1}, {45, 1}, {0, 1}})}};
  return s;
}

}  // namespace korvo::test::exif
