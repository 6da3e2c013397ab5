/*
 * Parses a TIFF-structured block into three lists of raw fields and turns single fields into
 * numbers or display text. parse_tiff settles the byte order from the header, loads the wanted
 * tags of IFD0 through read_ifd and load_field, then follows the Exif and GPS pointers. Values
 * stay in the block's byte order, so the accessors rebuild an Order from little_endian before
 * decoding. They look fields up with find_field and report a missing or unsuitable one as an empty
 * optional; get_string takes a field of any loaded type and renders it through display_text.
 */
#include "decode/exif_tiff.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvo::exif {
namespace {

// No single value larger than this is loaded: real EXIF texts are a few dozen bytes, and a
// crafted count must not make us allocate or render megabytes.
constexpr size_t kMaxValueBytes = 64 * 1024;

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

// Decodes integers in the block's byte order. The bytes are combined one by one, so p needs no
// alignment, but the caller must make sure that 2, 4 or 8 bytes are there.
struct Order {
  bool little;
  uint16_t u16(const uint8_t* p) const { return little ? uint16_t(p[1] << 8 | p[0]) : be16(p); }
  uint32_t u32(const uint8_t* p) const { return little ? le32(p) : be32(p); }
  uint64_t u64(const uint8_t* p) const {
    return little ? uint64_t(le32(p + 4)) << 32 | le32(p) : be64(p);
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
      // An unknown type has no element size. load_field drops such an entry on seeing 0, which
      // also keeps its later divisions by the unit from dividing by zero.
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
  // The product needs 64 bits: a count of 0xFFFFFFFF with 8-byte elements would wrap in 32 and
  // pass for a small value.
  uint64_t total = uint64_t(count) * unit;
  // A value of up to 4 bytes sits in the entry itself, as two SHORTs do; a longer one leaves its
  // offset there. A count of 0 also lands here and gives a field with no bytes, so readers must
  // check count before decoding.
  if (total <= 4) {
    out.count = count;
    out.value.assign(entry + 8, entry + 8 + total);
    return true;
  }
  uint64_t kept = total;
  if (total > kMaxValueBytes) {
    if (is_text_like(out.type)) return false;
    // Cuts to whole elements. 10000 RATIONALs take 80000 bytes, of which 65536 are kept, and count
    // becomes 8192 so that it still matches the bytes held.
    kept = kMaxValueBytes / unit * unit;
  }
  out.count = uint32_t(kept / unit);
  out.value.resize(kept);
  // The offset counts from the start of the window, and Window::read refuses a range that leaves
  // it. After a failure the field holds no usable value, and read_ifd discards it.
  return w.read(order.u32(entry + 8), out.value.data(), kept);
}

// Reads the directory at `offset`, keeping the first usable occurrence of each wanted tag.
template <size_t N>
bool read_ifd(const Window& w, Order order, uint32_t offset, const uint16_t (&wanted)[N],
              std::vector<Field>& out) {
  // Fails only when the entry count or the entry table cannot be read whole. A single entry that
  // load_field rejects is skipped and the directory still counts as read.
  uint8_t head[2];
  if (!w.read(offset, head, 2)) return false;
  uint16_t count = order.u16(head);
  std::vector<uint8_t> entries(size_t(count) * 12);
  // Widened before adding, because an offset of 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits. The
  // table then takes 12 bytes per entry, at most 65535 entries.
  if (!w.read(uint64_t(offset) + 2, entries.data(), entries.size())) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + size_t(i) * 12;
    uint16_t t = order.u16(e);
    if (!contains(wanted, t)) continue;
    // Only loaded fields are in the list, so a duplicate tag is still tried when its earlier entry
    // was unusable.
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
  // Walks the entries of IFD0 again, since the pointer tags are not in kPrimaryTags and read_ifd
  // keeps no field for them. The first entry with the tag decides: if its count is 0 or its type
  // does not fit, later duplicates are not tried.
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
    // A SHORT fills the first two bytes of the 4-byte slot in either byte order. Big-endian 00 08
    // 00 00 means 8 here; read as a LONG it would be 524288.
    if (type == kShort) return order.u16(e + 8);
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Values and display texts.

uint64_t element_uint(const Field& f, Order o, size_t i) {
  // The caller must have checked the type with is_unsigned_integer and keep i below count; the
  // default branch reads four bytes whatever the type.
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

// Returns numerator and denominator as raw 32-bit patterns. For a signed rational the caller
// converts both to int32_t itself, as extract_gps_coord does.
std::pair<uint32_t, uint32_t> rational_at(const Field& f, Order o, size_t i) {
  const uint8_t* p = f.value.data() + i * 8;
  return {o.u32(p), o.u32(p + 4)};
}

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  // The unsigned type matters: a byte such as 0xE9 must give the indices 14 and 9 for \xe9, where
  // a negative char would index before the hex table.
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
  // Tests the shape alone, digits and separators by position, not whether month or hour is in
  // range. Passing guarantees the 19 characters that format_date relies on.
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

// Needs at least 19 characters, as is_exif_date ensures, because positions 4 and 7 are written
// unchecked. "2021:05:04 10:20:30" becomes "2021-05-04 10:20:30".
std::string format_date(std::string_view s) {
  std::string out(s.substr(0, 19));
  out[4] = '-';
  out[7] = '-';
  return out;
}

// std::to_chars ignores the locale and writes floating-point values in their shortest exact form,
// so 64 bytes are enough for the types used here and the error code is not tested.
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
  // load_field keeps count in step with the bytes held, so p stays inside the value. A count of 0
  // gives an empty text.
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
        // Copies the bit pattern once the byte order is resolved; a pointer cast would break the
        // aliasing rules.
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

// The directory is compared along with the tag, since a tag number has its meaning only within its
// own directory.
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

// Dates and references get their short form only when stored as ASCII and well formed. Anything
// else falls through to general_form, so an odd value is shown quoted and escaped instead of being
// lost.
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

bool is_space_or_quote(char c) {
  return is_space(c) || c == '"';
}

}  // namespace

// An ASCII value's strings, each without its terminating zero byte. Zero bytes that only pad
// the value do not add empty strings.
std::vector<std::string_view> ascii_strings(const Field& f) {
  std::string_view all(reinterpret_cast<const char*>(f.value.data()), f.value.size());
  while (!all.empty() && all.back() == '\0') all.remove_suffix(1);
  // The returned views point into f.value, so the field must outlive them and stay unchanged.
  // Inner empty strings are kept: the bytes a, 0, 0, b, 0 give "a", "" and "b".
  std::vector<std::string_view> out;
  if (all.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t zero = all.find('\0', start);
    // With no further zero byte the length passed is npos, which makes substr take the rest.
    out.push_back(all.substr(start, zero == std::string_view::npos ? zero : zero - start));
    if (zero == std::string_view::npos) return out;
    start = zero + 1;
  }
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns a view into the caller's characters without copying; it is empty when every character is
// dropped.
std::string_view trim_chars(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}
bool is_quote(char c) {
  return c == '"';
}

// ---------------------------------------------------------------------------------------------
// Directories.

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
  // The 42 is read in the order just chosen, so a header whose byte-order mark contradicts its
  // contents is refused here.
  if (order.u16(header + 2) != 42) return std::nullopt;
  uint32_t ifd0 = order.u32(header + 4);
  // Offsets count from the start of the header, so a directory below 8 would overlap the header
  // itself.
  if (ifd0 < 8) return std::nullopt;

  ExifBlock block;
  block.little_endian = order.little;
  if (!read_ifd(w, order, ifd0, kPrimaryTags, block.primary)) return std::nullopt;

  // A directory that points back at one already read is a loop: the block is damaged.
  std::vector<uint32_t> visited = {ifd0};
  // Returns true when there is no usable pointer, as both directories are optional, and false when
  // one is damaged, which rejects the whole block. Taking wanted by reference keeps it an array,
  // from which read_ifd deduces its size.
  auto follow = [&](uint16_t pointer_tag, auto& wanted, std::vector<Field>& out) {
    auto offset = pointer_offset(w, order, ifd0, pointer_tag);
    if (!offset) return true;
    if (std::find(visited.begin(), visited.end(), *offset) != visited.end()) return false;
    // Recorded before reading, so a GPS pointer equal to the Exif one is refused as well as one
    // leading back to IFD0.
    visited.push_back(*offset);
    return read_ifd(w, order, *offset, wanted, out);
  };
  if (!follow(tag::kExifIfd, kExifTags, block.exif)) return std::nullopt;
  if (!follow(tag::kGpsIfd, kGpsTags, block.gps)) return std::nullopt;
  return block;
}

// ---------------------------------------------------------------------------------------------
// Fields.

const Field* find_field(const ExifBlock& block, uint16_t t, Dir dir) {
  const auto& fields = dir == Dir::Primary ? block.primary
                       : dir == Dir::Exif  ? block.exif
                                           : block.gps;
  // The pointer returned leads into the block's own vector and is valid only while the block lives
  // unchanged. read_ifd stores a tag once per list, so the first match is the only one.
  for (const Field& f : fields) {
    if (f.tag == t) return &f;
  }
  return nullptr;
}

std::optional<std::string> get_string(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f) return std::nullopt;
  std::string text = display_text(*f, Order{block.little_endian}, display_kind(t, dir));
  // Only the outer quotes go: a field with two strings, shown as "a", "b", becomes a", "b. The
  // copy is needed because the view points into the local text.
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
  // A zero denominator is not caught here: with IEEE doubles 10/0 gives infinity and 0/0 gives
  // NaN, which the caller must expect.
  return double(n) / double(d);
}

std::optional<std::string> get_rational_string(const ExifBlock& block, uint16_t t, Dir dir) {
  const Field* f = find_field(block, t, dir);
  if (!f || f->type != kRational || f->count < 1) return std::nullopt;
  auto [n, d] = rational_at(*f, Order{block.little_endian}, 0);
  std::string out;
  append_number(out, n);
  // The fraction is not reduced: 10/600 stays "10/600", while 100/1 becomes "100".
  if (d != 1) {
    out += '/';
    append_number(out, d);
  }
  return out;
}

std::optional<double> extract_gps_coord(const ExifBlock& block, uint16_t coord_tag,
                                        uint16_t ref_tag) {
  const Field* f = find_field(block, coord_tag, Dir::Gps);
  if (!f || (f->type != kRational && f->type != kSRational) || f->count < 3) return std::nullopt;
  Order o{block.little_endian};
  const bool is_signed = f->type == kSRational;
  // Yields degrees, minutes and seconds for i = 0, 1 and 2. With 48/1, 51/1 and 2952/100 the sum
  // below is 48 + 0.85 + 0.0082 = 48.8582.
  auto part = [&](size_t i) {
    auto [n, d] = rational_at(*f, o, i);
    if (!is_signed) return double(n) / double(d);
    return double(int32_t(n)) / double(int32_t(d));
  };
  // Some phones store the coordinate as signed fractions: its magnitude is the position, the
  // reference gives the sign.
  double value = part(0) + part(1) / 60.0 + part(2) / 3600.0;
  // Applied to the sum, so -33, -30 and 0 give 33.5, and a reference of S then makes it -33.5.
  // Without this step the reference would flip the sign back to positive.
  if (is_signed) value = std::fabs(value);
  if (auto ref = get_string(block, ref_tag, Dir::Gps)) {
    // A reference stored as "S " is not a single letter, so display_text returns it quoted with
    // its blank. Trimming here still reduces it to S. With no reference at all the value stays
    // positive.
    std::string_view r = trim_chars(*ref, is_space_or_quote);
    if (r == "S" || r == "W") value = -value;
  }
  // No place lies beyond the poles or the antimeridian: such a value is no position.
  const double limit = coord_tag == tag::kGpsLatitude ? 90.0 : 180.0;
  // Only finite values are measured against the limit. An infinity or NaN from a zero denominator
  // is returned as it is, so callers must test for it.
  if (std::isfinite(value) && std::fabs(value) > limit) return std::nullopt;
  return value;
}

}  // namespace korvo::exif
