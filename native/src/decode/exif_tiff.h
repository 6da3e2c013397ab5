// The TIFF structure of an EXIF block and the values of its fields. The parser is our own and
// bounded: every offset and count is checked against the block, only IFD0 and the Exif and GPS
// directories it points to are read, and no value larger than a fixed cap is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/exif_input.h"

namespace korvo::exif {

// The tags this program reads.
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

// The TIFF header and directories of a block; empty when the block is damaged.
std::optional<ExifBlock> parse_tiff(const Window& block);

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
// Degrees from a GPS coordinate (three rationals; of signed ones the magnitude) and its
// reference ("S"/"W" negate); empty beyond 90 degrees of latitude or 180 of longitude.
std::optional<double> extract_gps_coord(const ExifBlock& block, uint16_t coord_tag,
                                        uint16_t ref_tag);

// An ASCII value's strings, each without its terminating zero byte. Zero bytes that only pad
// the value do not add empty strings.
std::vector<std::string_view> ascii_strings(const Field& f);

// Trimming shared by the field texts and the extraction.
bool is_space(char c);
bool is_quote(char c);
std::string_view trim_chars(std::string_view s, bool (*drop)(char));

}  // namespace korvo::exif
