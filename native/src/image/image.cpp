#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/data_folder.h"
#include "base/file_write.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "decode/decode.h"
#include "decode/exif_container.h"
#include "decode/resample.h"
#include "decode/video.h"
#include "net/digest.h"
#include "net/url.h"

namespace korvo::image {

namespace {

namespace fs = std::filesystem;
using picture::Picture;

constexpr const char* kLog = "korvo_lib::image";

// --- Bounded conversions ---------------------------------------------------------------------

// Conversions (cache misses) and full-size reads run a few at a time, so a grid asking for
// hundreds of thumbnails cannot hold hundreds of decoded pictures at once; cache hits never wait
// here.
class ConversionSlots {
 public:
  explicit ConversionSlots(unsigned n) : free_(n) {}
  void acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned free_;
};

ConversionSlots& slots() {
  static ConversionSlots s(std::max(2u, std::thread::hardware_concurrency()));
  return s;
}

struct SlotGuard {
  SlotGuard() { slots().acquire(); }
  ~SlotGuard() { slots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

// A HEIF above the decoding budget (a 200-megapixel phone photo) holds about a gigabyte while it
// is decoded: one at a time, inside the conversion slot its request already holds.
std::mutex& large_heif_slot() {
  static std::mutex m;
  return m;
}

// The primary picture of a HEIF, whole when it is within the budget, else reduced by halves
// until it is (up to kMaxHeifPixels, one decode at a time).
Result<Picture> decode_heif_bounded(std::span<const uint8_t> bytes) {
  auto size = decode::heif_size(bytes);
  if (!size) return std::move(size).take_error();
  if (uint64_t(size->width) * size->height <= decode::kMaxPixels) return decode::decode_heif(bytes);
  if (Status s = decode::check_budget(size->width, size->height, decode::kMaxHeifPixels); !s)
    return std::move(s).take_error();
  std::lock_guard large(large_heif_slot());
  return decode::decode_heif(bytes,
                             decode::shrink_within(size->width, size->height, decode::kMaxPixels));
}

}  // namespace

ReadFrom read_from(const grant::Decision& opened) {
  ReadFrom from;
  if (opened.fd.valid()) from.path = grant::descriptor_path(opened.fd.get());
  from.error = opened.error;
  return from;
}

namespace {

// The name a picture's bytes are read by.
const std::string& reading(const std::string& source_path, const ReadFrom& from) {
  return from.path.empty() ? source_path : from.path;
}

// --- Cache files -----------------------------------------------------------------------------

fs::path entry_path(const fs::path& folder, const std::string& key, const char* suffix) {
  return folder / key.substr(0, 2) / (key + suffix);
}

// The entry's bytes when it exists; absent when its metadata cannot be read.
std::optional<Result<Bytes>> read_entry(const fs::path& path, const char* read_error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = decode::read_file(path);
  if (!bytes) return Result<Bytes>(err(read_error + bytes.error()));
  return Result<Bytes>(std::move(*bytes));
}

// Cache entries are replaced without a flush: a crash loses at most an entry, which the next
// request converts again.
file_write::Outcome write_entry(const fs::path& entry, const Bytes& bytes) {
  return file_write::replace(
      entry, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      {file_write::Sync::none, 0666});
}

// Publishes a thumbnail; every failure is ignored (the next request converts again).
void store_thumbnail(const fs::path& entry, const std::string& key, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (auto written = write_entry(entry, bytes); !written) {
    const file_write::Failure& f = *written.failure;
    log::debug(kLog,
               std::string(f.step == file_write::Step::rename ? "[image] cache rename failed: "
                                                              : "[image] cache write failed: ") +
                   os_error(f.code));
  }
}

Picture fit_thumbnail(Picture pic) {
  return resample::fit_within(std::move(pic), kThumbnailBox, resample::Filter::CatmullRom);
}

Result<Bytes> fit_and_encode(Picture pic) {
  return encode_jpeg_bytes(fit_thumbnail(std::move(pic)), kThumbnailQuality);
}

// --- Conversions -----------------------------------------------------------------------------

// The reduced-scale decoding of a JPEG thumbnail: 1/8, 1/4 or 1/2 when the longer side exceeds
// 4096, 2048 or 1024, so the decoded longer side stays above the thumbnail's 512.
uint32_t jpeg_shrink(uint32_t longer_side) {
  if (longer_side > 4096) return 8;
  if (longer_side > 2048) return 4;
  if (longer_side > 1024) return 2;
  return 1;
}

// The container's rotation is applied by libheif. A picture above the decoding budget takes the
// file's own thumbnail when that is of the thumbnail's size, else a decode reduced on the way.
Result<Bytes> make_heif_thumbnail(const std::string& source_path) {
  auto bytes = decode::read_file(source_path);
  if (!bytes) return err("HEIC thumbnail failed: " + bytes.error());
  auto size = decode::heif_size(*bytes);
  if (size && uint64_t(size->width) * size->height > decode::kMaxPixels) {
    if (auto own = decode::decode_heif_thumbnail(*bytes, kThumbnailBox); own && *own)
      return fit_and_encode(std::move(**own));
  }
  auto pic = decode_heif_bounded(*bytes);
  if (!pic) return err("HEIC thumbnail failed: " + pic.error());
  return fit_and_encode(std::move(*pic));
}

// The thumbnail's size (before orientation) of a picture of width x height decoded whole by
// the generic path: its pre-fit, then the fit within the thumbnail's box.
std::pair<uint32_t, uint32_t> generic_thumbnail_size(uint32_t width, uint32_t height) {
  if (std::max(width, height) > decode::kPrefitAbove)
    std::tie(width, height) = resample::fit_size(width, height, decode::kPrefitBox);
  return resample::fit_size(width, height, kThumbnailBox);
}

// A WebP through the decoder's scaler, then fitted to exactly the size the whole picture
// would give; unshrunk, the whole path's pixels.
Result<Picture> webp_thumbnail_picture(const std::string& source_path) {
  uint32_t width = 0, height = 0;
  auto scaled = decode::decode_webp_file(source_path, [&](uint32_t w, uint32_t h) {
    width = w;
    height = h;
    return webp_thumbnail_shrink(w, h);
  });
  if (!scaled) return err("Failed to open image: " + scaled.error());
  const uint32_t orientation = exif::read_orientation_file(source_path).value_or(1);
  Picture pic = std::move(scaled->picture);
  if (scaled->shrink == 1)
    return fit_thumbnail(picture::apply_orientation(decode::prefit(std::move(pic)), orientation));
  pic = picture::apply_orientation(std::move(pic), orientation);
  auto [tw, th] = generic_thumbnail_size(width, height);
  if (orientation >= 5 && orientation <= 8) std::swap(tw, th);  // the turned ones
  if (pic.width == tw && pic.height == th) return pic;
  // Row by row: the bytes of `resize`, without its buffer of sums for every output row.
  resample::RowResize fit = resample::row_resize(pic.width, pic.height, pic.channels, tw, th,
                                                 resample::Filter::CatmullRom);
  for (uint32_t y = 0; y < pic.height; ++y) resample::push_row(fit, pic.row(y));
  return resample::take_picture(fit);
}

}  // namespace

// The longer side decides the fit within the square box; sides are rounded up, as the loader
// rounds them.
uint32_t webp_thumbnail_shrink(uint32_t width, uint32_t height) {
  const auto [tw, th] = generic_thumbnail_size(width, height);
  const uint32_t side = std::max(width, height), target = width >= height ? tw : th;
  uint32_t shrink = 1;
  while ((side + shrink) / (shrink + 1) >= target) ++shrink;
  return shrink;
}

Result<Picture> thumbnail_picture(const std::string& source_path, const std::string& ext) {
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  const auto format = decode::format_from_extension(ext);
  if (format == decode::Format::Webp) return webp_thumbnail_picture(source_path);
  if (format == decode::Format::Png || format == decode::Format::Tiff) {
    // Decoded while it is read; the EXIF block is found by reads at its offsets.
    auto pic = decode::decode_generic_file(source_path, ext);
    if (!pic) return std::move(pic).take_error();
    const uint32_t orientation = exif::read_orientation_file(source_path).value_or(1);
    return fit_thumbnail(picture::apply_orientation(std::move(*pic), orientation));
  }
  auto bytes = decode::read_file(source_path);
  if (!bytes)
    return err((jpeg ? "Failed to open JPEG: " : "Failed to open image: ") + bytes.error());
  const uint32_t orientation = exif::read_orientation(bytes->data(), bytes->size()).value_or(1);
  auto pic = jpeg ? decode_thumbnail_jpeg(*bytes) : decode::decode_generic(*bytes, ext);
  if (!pic) return std::move(pic).take_error();
  return fit_thumbnail(picture::apply_orientation(std::move(*pic), orientation));
}

namespace {

Result<Bytes> make_picture_thumbnail(const std::string& source_path, const std::string& ext) {
  auto pic = thumbnail_picture(source_path, ext);
  if (!pic) return std::move(pic).take_error();
  return encode_jpeg_bytes(*pic, kThumbnailQuality);
}

Result<Bytes> make_video_thumbnail(const std::string& source_path, const std::string& read_from) {
  auto pic = video::first_frame(read_from);
  if (!pic) return std::move(pic).take_error();
  if (pic->width == 0)
    return err("ffmpeg produced no output for " + utf8::quote_input(source_path));
  return fit_and_encode(std::move(*pic));
}

// The shared shape of the two thumbnail caches: hit, else convert under a slot and store.
template <class Convert>
Result<Bytes> cached_thumbnail(const std::string& source_path, const std::string& mtime,
                               const fs::path& folder, const char* read_error, Convert convert) {
  const std::string key = cache_hash(source_path, mtime);
  const fs::path entry = entry_path(folder, key, ".jpg");
  if (auto hit = read_entry(entry, read_error)) return std::move(*hit);
  SlotGuard slot;
  // Another request may have made it while this one waited.
  if (auto hit = read_entry(entry, read_error)) return std::move(*hit);
  auto bytes = convert();
  if (!bytes) return bytes;
  store_thumbnail(entry, key, *bytes);
  return bytes;
}

bool is_utf8(const fs::path& p) {
  return !utf8::first_error(p.native()).has_value();
}

// --- Requests --------------------------------------------------------------------------------

struct UriParts {
  std::string_view path;
  std::string_view query;
};

// scheme ":" ["//" authority] path ["?" query] ["#" fragment]
UriParts split_uri(std::string_view uri) {
  UriParts parts;
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    parts.query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  if (size_t colon = uri.find(':'); colon != std::string_view::npos) uri = uri.substr(colon + 1);
  if (uri.starts_with("//")) {
    size_t slash = uri.find('/', 2);
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  parts.path = uri;
  return parts;
}

std::string to_lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

SchemeResponse served(Bytes body, std::string type) {
  SchemeResponse r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

Bytes text_body(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace

Result<Picture> decode_thumbnail_jpeg(std::span<const uint8_t> bytes) {
  auto size = decode::jpeg_size(bytes);
  if (!size) return std::move(size).take_error();
  return decode::decode_jpeg_scaled(bytes, jpeg_shrink(std::max(size->width, size->height)));
}

std::string cache_hash(std::string_view source_path, std::string_view mtime) {
  std::string input;
  input.reserve(source_path.size() + 1 + mtime.size());
  input.append(source_path).append(":").append(mtime);
  return net::sha256_hex(input);
}

std::string extension_of(std::string_view path) {
  // The last component, ignoring trailing "/" and "." components.
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == ".") return "";
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return "";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = name.substr(dot + 1);
  if (utf8::first_error(ext)) return "";
  return to_lower_ascii(std::string(ext));
}

bool is_heif_ext(std::string_view ext) {
  return ext == "heic" || ext == "heif";
}

bool is_thumbable_video_ext(std::string_view ext) {
  static constexpr std::string_view kVideo[] = {"mp4", "mov", "m4v", "3gp",  "mkv", "avi",
                                                "wmv", "flv", "mpg", "webm", "mpeg"};
  return std::find(std::begin(kVideo), std::end(kVideo), ext) != std::end(kVideo);
}

Result<Bytes> encode_jpeg_bytes(const Picture& pic, int quality) {
  Picture rgb = picture::to_rgb(pic);
  CHandle<void, tjDestroy> h(tjInitCompress());
  if (!h) return err(std::string("Failed to encode JPEG: ") + tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), rgb.pixels.data(), int(rgb.width), 0, int(rgb.height), TJPF_RGB, &out,
                  &size, TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(h.get());
    tjFree(out);
    return err("Failed to encode JPEG: " + why);
  }
  Bytes bytes(out, out + size);
  tjFree(out);
  return bytes;
}

Result<Bytes> resize_cached(const std::string& source_path, const std::string& mtime,
                            const fs::path& folder, const ReadFrom& from) {
  const std::string ext = extension_of(source_path);
  // Refused before the lookup: a video's frame is cached under the same key, and it must not
  // come back as the picture of a file that is not one.
  if (!is_heif_ext(ext) && decode::format_from_extension(ext) == decode::Format::Unknown)
    return err(decode::unsupported_extension_text(ext));
  return cached_thumbnail(source_path, mtime, folder, "Failed to read cached resize: ", [&] {
    const bool jpeg = ext == "jpg" || ext == "jpeg";
    if (from.error)
      return Result<Bytes>(err(std::string(is_heif_ext(ext) ? "HEIC thumbnail failed: "
                                           : jpeg           ? "Failed to open JPEG: "
                                                            : "Failed to open image: ") +
                               os_error(from.error)));
    if (is_heif_ext(ext)) return make_heif_thumbnail(reading(source_path, from));
    return make_picture_thumbnail(reading(source_path, from), ext);
  });
}

Result<Bytes> extract_video_thumbnail(const std::string& source_path, const std::string& mtime,
                                      const fs::path& folder, const ReadFrom& from) {
  return cached_thumbnail(source_path, mtime, folder,
                          "Failed to read cached video thumbnail: ", [&] {
                            if (from.error)
                              return Result<Bytes>(err("ffmpeg failed: " + os_error(from.error)));
                            return make_video_thumbnail(source_path, reading(source_path, from));
                          });
}

Result<Bytes> thumbnail_cached(const std::string& source_path, const std::string& mtime,
                               const fs::path& folder, const ReadFrom& from) {
  if (is_thumbable_video_ext(extension_of(source_path)))
    return extract_video_thumbnail(source_path, mtime, folder, from);
  return resize_cached(source_path, mtime, folder, from);
}

bool is_fullres_converted_ext(std::string_view ext) {
  return is_heif_ext(ext) || decode::format_from_extension(ext) == decode::Format::Tiff;
}

namespace {

// The full-size picture of a HEIC/HEIF, whose container turns it upright.
Result<Picture> heif_fullres_picture(const std::string& source_path) {
  auto source = decode::read_file(source_path);
  if (!source) return err("HEIC convert failed: " + source.error());
  auto pic = decode_heif_bounded(*source);
  if (!pic) return err("HEIC convert failed: " + pic.error());
  return pic;
}

// The full-size picture of a TIFF, turned by its Orientation as its thumbnail is.
Result<Picture> tiff_fullres_picture(const std::string& source_path) {
  auto pic = decode::decode_tiff_file(source_path, decode::kMaxPixels);
  if (!pic) return err("Failed to open image: " + pic.error());
  const uint32_t orientation = exif::read_orientation_file(source_path).value_or(1);
  return picture::apply_orientation(std::move(*pic), orientation);
}

}  // namespace

Result<Bytes> fullres_cached(const std::string& source_path, const std::string& mtime,
                             const fs::path& folder, const ReadFrom& from) {
  const bool tiff =
      decode::format_from_extension(extension_of(source_path)) == decode::Format::Tiff;
  const std::string kind = tiff ? "TIFF" : "HEIC";
  const std::string key = cache_hash(source_path, mtime);
  const fs::path entry = entry_path(folder, key, "-fullres.jpg");
  const std::string read_error = "Failed to read converted " + kind + ": ";
  auto hit = [&]() -> std::optional<Result<Bytes>> {
    if (!is_utf8(entry)) return Result<Bytes>(err("Invalid cache path"));
    return read_entry(entry, read_error.c_str());
  };
  if (auto h = hit()) return std::move(*h);
  SlotGuard slot;
  if (auto h = hit()) return std::move(*h);
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return err("Cache dir error: " + ec.message());
  // Above the decoding budget the conversion is reduced by halves until it is within it.
  if (from.error)
    return err((tiff ? "Failed to open image: " : "HEIC convert failed: ") + os_error(from.error));
  const std::string& read_from = reading(source_path, from);
  auto pic = tiff ? tiff_fullres_picture(read_from) : heif_fullres_picture(read_from);
  if (!pic) return std::move(pic).take_error();
  auto jpeg = encode_jpeg_bytes(*pic, kFullresQuality);
  if (!jpeg) return jpeg;
  if (auto written = write_entry(entry, *jpeg); !written) {
    const file_write::Failure& f = *written.failure;
    return err((f.step == file_write::Step::rename ? "Failed to rename converted "
                                                   : "Failed to write converted ") +
               kind + ": " + os_error(f.code));
  }
  return jpeg;
}

CmdResult image_resize_to_bytes(const AppHandle& app, const std::string& source_path,
                                const std::string& mtime) {
  auto data_dir = data_folder::or_resolved(app.paths.data_dir);
  if (!data_dir) return std::move(data_dir).take_error();
  const grant::Decision opened = grant::open(source_path, grant::Use::Read, grant::granted(app));
  if (opened.verdict != grant::Verdict::Opened && opened.verdict != grant::Verdict::Failed)
    return err(grant::forbidden_text(source_path));
  auto bytes =
      resize_cached(source_path, mtime, data_folder::resize_cache(*data_dir), read_from(opened));
  if (!bytes) return std::move(bytes).take_error();
  return nlohmann::json(*bytes);
}

// --- The scheme ------------------------------------------------------------------------------

std::variant<ImageRequest, RequestError> parse_request(std::string_view uri) {
  UriParts parts = split_uri(uri);
  std::string_view path = parts.path.empty() ? std::string_view("/") : parts.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  ImageRequest req;
  req.source_path = net::percent_decode(path);
  if (auto bad = utf8::first_error(req.source_path))
    return RequestError{RequestErrorKind::BadRequest,
                        "Invalid path encoding: " + utf8::describe(*bad)};
  // The file system stops at a NUL while the type is chosen from what follows it.
  if (size_t nul = req.source_path.find('\0'); nul != std::string::npos)
    return RequestError{RequestErrorKind::BadRequest,
                        "Invalid path encoding: NUL byte at index " + std::to_string(nul)};
  std::string_view query = parts.query;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "full") req.full = value == "1";
      if (key == "mtime") req.mtime = std::string(value);
    }
    start = amp + 1;
  }
  req.extension = extension_of(req.source_path);
  return req;
}

std::string fullres_content_type(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || is_fullres_converted_ext(ext)) return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::variant<SchemeResponse, RequestError> handle_image_request(std::string_view uri,
                                                                const fs::path& data_dir,
                                                                const ReadFrom& from) {
  auto parsed = parse_request(uri);
  if (auto* e = std::get_if<RequestError>(&parsed)) return *e;
  const ImageRequest& req = std::get<ImageRequest>(parsed);
  auto bad = [](std::string m) { return RequestError{RequestErrorKind::BadRequest, std::move(m)}; };
  if (req.source_path.empty()) return bad("Missing source path");
  if (req.full) {
    if (is_fullres_converted_ext(req.extension)) {
      auto jpeg =
          fullres_cached(req.source_path, req.mtime, data_folder::fullres_cache(data_dir), from);
      if (!jpeg) return bad(jpeg.error());
      return served(std::move(*jpeg), "image/jpeg");
    }
    // Each request has a thread of its own: full-size reads wait for a slot as conversions do,
    // so a page cannot have many files of up to the read limit in memory at once.
    auto bytes = [&]() -> Result<Bytes> {
      if (from.error) return err(os_error(from.error));
      SlotGuard slot;
      return decode::read_file(reading(req.source_path, from));
    }();
    if (!bytes) return bad("Failed to read image: " + bytes.error());
    return served(std::move(*bytes), fullres_content_type(req.extension));
  }
  if (is_thumbable_video_ext(req.extension)) {
    auto jpeg = extract_video_thumbnail(req.source_path, req.mtime,
                                        data_folder::resize_cache(data_dir), from);
    if (!jpeg) return RequestError{RequestErrorKind::NotFound, jpeg.error()};
    return served(std::move(*jpeg), "image/jpeg");
  }
  auto jpeg = resize_cached(req.source_path, req.mtime, data_folder::resize_cache(data_dir), from);
  if (!jpeg) return bad(jpeg.error());
  return served(std::move(*jpeg), "image/jpeg");
}

SchemeResponse handle_scheme_request(const AppHandle& app, const std::string& uri,
                                     const ReadFrom& from) {
  SchemeResponse r;
  auto data_dir = data_folder::or_resolved(app.paths.data_dir);
  if (!data_dir) {
    r.status = 500;
    r.content_type = "text/plain";
    r.body = text_body(data_dir.error());
    return r;
  }
  auto result = handle_image_request(uri, *data_dir, from);
  if (auto* ok = std::get_if<SchemeResponse>(&result)) return std::move(*ok);
  const RequestError& e = std::get<RequestError>(result);
  if (e.kind == RequestErrorKind::NotFound) {
    log::debug(kLog, "[image] not found: " + e.message);
    r.status = 404;
  } else {
    log::warn(kLog, "[image] " + e.message);
    r.status = 400;
  }
  r.content_type = "text/plain";
  r.body = text_body(e.message);
  return r;
}

}  // namespace korvo::image
