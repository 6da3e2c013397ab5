// The EXIF commands: the few fields the library keeps of a photo, read from any container the
// reader knows and rendered the way the rest of the program expects. Damaged input never fails a
// call: it gives absent fields; a file the system could not open or read whole does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/grant.h"
#include "base/result.h"
#include "decode/exif_container.h"

namespace korvo::exif {

// Heavy: the dispatcher runs these on the blocking pool. A path is read only inside `folders`
// (through the grant); any other gets the grant's refusal and nothing else.
CmdResult exif_extract(const grant::Folders& folders, const std::string& path);
CmdResult exif_extract_bytes(const std::vector<uint8_t>& bytes);
// One member per path, in order: {"ok": true, "value"} or {"ok": false, "error"} with what
// `exif_extract` answers for that path. A few files are read at once, so a folder's photos cost
// one round trip instead of one each. At most kManyPathsMax paths to a call.
inline constexpr size_t kManyPathsMax = 10000;
CmdResult exif_extract_many(const grant::Folders& folders, const std::vector<std::string>& paths);

// What the library keeps of a photo's EXIF metadata; absent values are empty.
struct ExifData {
  // As shown: the picture's own size from its header (no pixel decoded), turned a quarter by
  // orientations 5 to 8 (a HEIF file by its own crop and rotation); the EXIF dimension tags,
  // turned alike, only where the header states no size.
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

// The whole extraction; never fails (unreadable input gives every field empty).
ExifData parse_exif(ByteReader& in);
ExifData parse_exif(const uint8_t* data, size_t size);

// "2024-01-15 14:30:45" (or "2024:01:15T14:30:45") -> "2024-01-15T14:30:45"; texts shorter
// than 19 characters come back trimmed but otherwise unchanged.
std::string normalize_exif_datetime(std::string_view text);
// "+09:00" -> 540, "-07:00" -> -420; anything not of that shape is empty.
std::optional<int32_t> parse_offset_to_minutes(std::string_view text);

}  // namespace korvo::exif
