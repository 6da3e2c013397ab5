// The EXIF reader: finds the EXIF block of a JPEG, TIFF, PNG, HEIF or WebP file, reads the few
// fields the library keeps, and renders them the way the rest of the program expects.
//
// The parser is our own and bounded: every offset and count is checked against the input, only
// IFD0 and the Exif and GPS directories it points to are read, and no value larger than a fixed
// cap is loaded. Damaged input never fails a call: it gives absent fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::exif {

// Heavy: the dispatcher runs both on the blocking pool.
CmdResult exif_extract(const std::string& path);
CmdResult exif_extract_bytes(const std::vector<uint8_t>& bytes);

// What the library keeps of a photo's EXIF metadata; absent values are empty.
struct ExifData {
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> taken_at;     // camera wall time, "2024-01-15T14:30:45"
  std::optional<int32_t> taken_at_offset;  // minutes east of UTC
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens;
  std::optional<double> focal_length;  // millimetres
  std::optional<double> aperture;      // f-number
  std::optional<uint32_t> iso;
  std::optional<std::string> exposure_time;  // seconds, "1/250" or "2"
  std::optional<double> latitude;            // degrees, north positive
  std::optional<double> longitude;           // degrees, east positive
};

// The 13 members in their fixed order; absent and non-finite values are null.
nlohmann::ordered_json to_json(const ExifData& data);

// Random access to the bytes being parsed.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `n` bytes at `offset`; false when they are not all there.
  virtual bool read_at(uint64_t offset, uint8_t* out, size_t n) = 0;
};

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read_at(uint64_t offset, uint8_t* out, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A regular file read through an 8 KiB buffer. Opening never blocks (FIFOs and devices read as
// empty input).
class FileReader final : public ByteReader {
 public:
  // The open error is the operating system's text.
  static Result<FileReader> open(const std::string& path);
  uint64_t size() const override { return size_; }
  bool read_at(uint64_t offset, uint8_t* out, size_t n) override;

 private:
  FileReader(UniqueFd fd, uint64_t size);
  bool read_direct(uint64_t offset, uint8_t* out, size_t n);
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t buffer_offset_ = 0;
  size_t buffer_len_ = 0;
};

// The directories that are read.
enum class Dir { Primary, Exif, Gps };

// TIFF field types.
enum FieldType : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
  kIfd = 13,
};

// One field as stored: its raw value bytes in the block's byte order. Numeric values longer
// than the value cap keep only their leading elements; `count` is the number of elements held.
struct Field {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;
};

// The fields read from one EXIF block (only the tags this program uses are kept).
struct ExifBlock {
  bool little_endian = false;
  std::vector<Field> primary;
  std::vector<Field> exif;
  std::vector<Field> gps;
};

// Finds the container's EXIF block and parses it; empty when there is none or it is damaged.
std::optional<ExifBlock> read_exif_block(ByteReader& in);

// The whole extraction; never fails (unreadable input gives every field empty).
ExifData parse_exif(ByteReader& in);
ExifData parse_exif(const uint8_t* data, size_t size);

const Field* find_field(const ExifBlock& block, uint16_t tag, Dir dir);

// Display text of a field with its leading and trailing double quotes removed; empty when the
// field is absent.
std::optional<std::string> get_string(const ExifBlock& block, uint16_t tag, Dir dir);
// The first element of a BYTE, SHORT or LONG field.
std::optional<uint32_t> get_uint(const ExifBlock& block, uint16_t tag, Dir dir);
// The first element of an unsigned rational field as numerator / denominator (may be inf/NaN).
std::optional<double> get_rational(const ExifBlock& block, uint16_t tag, Dir dir);
// The first element of an unsigned rational field: "n" when the denominator is 1, else "n/d".
std::optional<std::string> get_rational_string(const ExifBlock& block, uint16_t tag, Dir dir);
// Degrees from a GPS coordinate (three unsigned rationals) and its reference ("S"/"W" negate).
std::optional<double> extract_gps_coord(const ExifBlock& block, uint16_t coord_tag,
                                        uint16_t ref_tag);

// "2024-01-15 14:30:45" (or "2024:01:15T14:30:45") -> "2024-01-15T14:30:45"; texts shorter
// than 19 characters come back trimmed but otherwise unchanged.
std::string normalize_exif_datetime(std::string_view text);
// "+09:00" -> 540, "-07:00" -> -420; anything not of that shape is empty.
std::optional<int32_t> parse_offset_to_minutes(std::string_view text);

// The Orientation field (274) of the primary image as an unsigned integer, from any container
// the reader knows; empty when there is no EXIF data, no such field or another type.
std::optional<uint32_t> read_orientation(const uint8_t* data, size_t size);
// The same for a file; empty also when the file cannot be opened.
std::optional<uint32_t> read_orientation_file(const std::string& path);

}  // namespace korvo::exif
