// Thumbnails and full-resolution pictures: the "resize-cache" and "fullres-cache" folders, the
// conversions that fill them, and the image:// scheme that serves them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/app_handle.h"
#include "base/grant.h"
#include "base/result.h"
#include "decode/picture.h"

namespace korvo::image {

using Bytes = std::vector<uint8_t>;

// Numbers every temporary file of this module; names never repeat within a run.
extern std::atomic<uint64_t> TMP_COUNTER;

// Longer side of a thumbnail, and the JPEG qualities of thumbnails and conversions.
constexpr uint32_t kThumbnailBox = 512;
constexpr int kThumbnailQuality = 80;
constexpr int kFullresQuality = 92;

// SHA-256 of source path + ":" + mtime, as 64 lower-case hex digits.
std::string cache_hash(std::string_view source_path, std::string_view mtime);

// The lower-cased text after the last "." of the last path component (a leading "." of the
// name does not count); empty when there is none or it is not UTF-8.
std::string extension_of(std::string_view path);

bool is_thumbable_video_ext(std::string_view ext);
// HEIC and HEIF: decoded by libheif, and served full-size as a JPEG conversion.
bool is_heif_ext(std::string_view ext);
// Served full-size as a JPEG conversion, as the web view shows neither: HEIC/HEIF and TIFF.
bool is_fullres_converted_ext(std::string_view ext);

// Where a picture's bytes are read when one is made: by its own name (the library's own paths),
// from a file the caller opened and checked (`path`, a name of that descriptor), or nowhere:
// `error` is why it could not be opened, and only an entry already cached is served.
struct ReadFrom {
  std::string path;
  int error = 0;
};

// Where the picture a grant decision holds is read from: its descriptor (Opened) or the open's
// failure (Failed). The decision keeps the file open while it is read.
ReadFrom read_from(const grant::Decision& opened);

// Thumbnail of a picture: served from folder/k2/k.jpg when present, else made and cached.
Result<Bytes> resize_cached(const std::string& source_path, const std::string& mtime,
                            const std::filesystem::path& folder, const ReadFrom& from = {});

// The picture a thumbnail of a file (not HEIC/HEIF) is encoded from: decoded (a JPEG or WebP
// at a reduced scale where its size allows), oriented and fitted within the thumbnail's box.
Result<picture::Picture> thumbnail_picture(const std::string& source_path, const std::string& ext);

// The shrink-on-load of a WebP of width x height: the largest that leaves the decoded picture
// at least the thumbnail's size on the side that decides the fit.
uint32_t webp_thumbnail_shrink(uint32_t width, uint32_t height);

// The picture a JPEG thumbnail is made from, decoded at the reduced scale its size calls for.
Result<picture::Picture> decode_thumbnail_jpeg(std::span<const uint8_t> bytes);

// Thumbnail of a video's first frame, cached like picture thumbnails.
Result<Bytes> extract_video_thumbnail(const std::string& source_path, const std::string& mtime,
                                      const std::filesystem::path& folder,
                                      const ReadFrom& from = {});

// extract_video_thumbnail for video extensions, else resize_cached (the analysis pipeline's way).
Result<Bytes> thumbnail_cached(const std::string& source_path, const std::string& mtime,
                               const std::filesystem::path& folder, const ReadFrom& from = {});

// Full-size JPEG of a HEIC/HEIF or TIFF file, upright, cached as folder/k2/k-fullres.jpg.
Result<Bytes> fullres_cached(const std::string& source_path, const std::string& mtime,
                             const std::filesystem::path& folder, const ReadFrom& from = {});

// 8-bit RGB JPEG of the picture (gray is expanded).
Result<Bytes> encode_jpeg_bytes(const picture::Picture& pic, int quality = kThumbnailQuality);

// Heavy: the dispatcher runs it on the blocking pool. Reads only inside the granted folders.
CmdResult image_resize_to_bytes(const AppHandle& app, const std::string& source_path,
                                const std::string& mtime);

// --- The image:// scheme -----------------------------------------------------------------------

struct ImageRequest {
  std::string source_path;  // decoded, one leading "/" removed
  bool full = false;
  std::string mtime;  // verbatim
  std::string extension;
};

enum class RequestErrorKind { NotFound, BadRequest };
struct RequestError {
  RequestErrorKind kind;
  std::string message;
};

// Parses a request URI; fails BadRequest on a path that is not UTF-8 once decoded.
std::variant<ImageRequest, RequestError> parse_request(std::string_view uri);

// Content type of a full-resolution response by lower-cased extension.
std::string fullres_content_type(std::string_view ext);

// One answer of the image:// scheme. The body is the picture's bytes as read or made, handed
// on without a copy.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::variant<SchemeResponse, RequestError> handle_image_request(
    std::string_view uri, const std::filesystem::path& data_dir, const ReadFrom& from = {});

// Answers one image:// request (the whole URI as the webview sent it), the picture's bytes read
// as `from` says. Runs off the main thread.
SchemeResponse handle_scheme_request(const AppHandle& app, const std::string& uri,
                                     const ReadFrom& from = {});

}  // namespace korvo::image
