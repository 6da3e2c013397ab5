#include "exif/exif.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/os_error.h"
#include "base/runtime.h"
#include "decode/decode.h"

namespace korvo::exif {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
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
  // The container is recognised once, for the EXIF block and the picture's size alike.
  const decode::Container container = decode::container_of(in);
  auto block = read_exif_block(in, container);
  const auto orientation =
      block ? get_uint(*block, tag::kOrientation, Dir::Primary) : std::optional<uint32_t>();
  // The dimensions as shown: the picture's own, from its header (a resized or cropped copy keeps
  // the original's tags), turned as the thumbnail is.
  if (auto shown = decode::shown_size(in, container, orientation)) {
    d.width = shown->width;
    d.height = shown->height;
  }
  if (!block) return d;
  const ExifBlock& b = *block;

  if (!d.width) {
    // The tags, where the picture's header states no size.
    d.width = get_uint(b, tag::kPixelXDimension, Dir::Exif);
    if (!d.width) d.width = get_uint(b, tag::kImageWidth, Dir::Primary);
    d.height = get_uint(b, tag::kPixelYDimension, Dir::Exif);
    if (!d.height) d.height = get_uint(b, tag::kImageLength, Dir::Primary);
    // Turned by orientations 5 to 8, or in a HEIF file by its own rotation (which the format has
    // take the place of the EXIF orientation).
    if (heif_quarter_turned(in, container)
            .value_or(orientation && *orientation >= 5 && *orientation <= 8))
      std::swap(d.width, d.height);
  }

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

// The reply value. While command results are unordered JSON objects, the members arrive sorted
// by name; the fixed order of `to_json` survives once replies carry ordered JSON.
CmdResult exif_extract(const grant::Folders& folders, const std::string& path) {
  // Read from the file the grant opened, through a name of its descriptor.
  grant::Decision opened = grant::open(path, grant::Use::Read, folders);
  if (opened.verdict == grant::Verdict::Failed)
    return err("Failed to open file: " + os_error(opened.error));
  if (opened.verdict != grant::Verdict::Opened) return err(grant::forbidden_text(path));
  auto in = FileReader::open(grant::descriptor_path(opened.fd.get()));
  if (!in) return err("Failed to open file: " + in.error());
  ExifData data = parse_exif(*in);
  // Bytes the disk would not give are not missing metadata: the file was not read.
  if (in->error() != 0) return err("Failed to read file: " + os_error(in->error()));
  return to_json(data);
}

CmdResult exif_extract_bytes(const std::vector<uint8_t>& bytes) {
  return to_json(parse_exif(bytes.data(), bytes.size()));
}

namespace {

// Files read at the same time by one `exif_extract_many`: enough to hide each open's wait, few
// enough that one call never crowds out the other commands.
constexpr size_t kReadsAtOnce = 4;

nlohmann::ordered_json reply_member(const grant::Folders& folders, const std::string& path) {
  nlohmann::ordered_json member = nlohmann::ordered_json::object();
  CmdResult r = [&]() -> CmdResult {
    try {
      return exif_extract(folders, path);
    } catch (...) {
      return err(runtime::describe_exception(std::current_exception()));
    }
  }();
  member["ok"] = r.ok();
  if (r.ok())
    member["value"] = std::move(r.value());
  else
    member["error"] = r.error();
  return member;
}

// The paths' members, read by this thread and up to `kReadsAtOnce - 1` helpers of the blocking
// pool, each taking the next unread path. Shared with the helpers, so none outlives what it uses.
struct ManyReads {
  ManyReads(grant::Folders f, std::vector<std::string> p)
      : folders(std::move(f)), paths(std::move(p)), members(paths.size()) {}

  void work() {
    for (size_t i = next++; i < paths.size(); i = next++)
      members[i] = reply_member(folders, paths[i]);
  }

  const grant::Folders folders;
  const std::vector<std::string> paths;
  std::vector<nlohmann::ordered_json> members;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable done;
  size_t helpers = 0;
};

}  // namespace

CmdResult exif_extract_many(const grant::Folders& folders, const std::vector<std::string>& paths) {
  // The answer is several times the size of the question: a list is bounded like a folder.
  if (paths.size() > kManyPathsMax)
    return err("exif_extract_many takes at most " + std::to_string(kManyPathsMax) + " paths, not " +
               std::to_string(paths.size()));
  auto reads = std::make_shared<ManyReads>(folders, paths);
  const size_t wanted = paths.empty() ? 0 : std::min(kReadsAtOnce, paths.size()) - 1;
  for (size_t h = 0; h < wanted; ++h) {
    {
      std::lock_guard lock(reads->m);
      ++reads->helpers;
    }
    try {
      runtime::spawn_blocking([reads] {
        reads->work();
        std::lock_guard lock(reads->m);
        if (--reads->helpers == 0) reads->done.notify_all();
      });
    } catch (...) {
      // No helper: this thread reads its share.
      std::lock_guard lock(reads->m);
      --reads->helpers;
      break;
    }
  }
  reads->work();
  {
    std::unique_lock lock(reads->m);
    reads->done.wait(lock, [&reads] { return reads->helpers == 0; });
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& member : reads->members) out.push_back(std::move(member));
  return out;
}

}  // namespace korvo::exif
