#include "host/image_access.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include "base/utf8.h"

namespace korvo::host {
namespace {

namespace fs = std::filesystem;

// The lower-cased text after the last "." of the last component; a leading "." does not count.
std::string extension_of(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Where `path` leads: its links resolved as far as it exists (a deleted file's cached thumbnail
// is still served), the rest appended as written.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? fs::path() : real;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  const std::string p = path.string();
  std::string f = folder.string();
  if (f != "/" && !f.empty() && f.back() == '/') f.pop_back();
  if (f == "/") return true;
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace

bool is_picture_or_video_ext(const std::string& ext) {
  static constexpr std::string_view kTypes[] = {
      "jpg", "jpeg", "png", "gif", "webp", "tif", "tiff", "heic", "heif", "bmp", "avif", "svg",
      "ico", "mp4",  "m4v", "mov", "avi",  "mkv", "webm", "wmv",  "flv",  "mpg", "mpeg", "3gp"};
  return std::find(std::begin(kTypes), std::end(kTypes), ext) != std::end(kTypes);
}

Status image_read_allowed(const std::string& source_path, const fs::path& data_dir,
                          const std::vector<std::string>& granted_folders) {
  const std::string shown = utf8::quote_input(source_path);
  if (source_path.find('\0') != std::string::npos)
    return err("Refused: the path contains a NUL character");
  const fs::path requested(source_path);
  if (!requested.is_absolute()) return err("Refused: the path is not absolute: " + shown);
  if (!is_picture_or_video_ext(extension_of(requested)))
    return err("Refused: not a picture or video: " + shown);
  const fs::path real = resolved(requested);
  if (real.empty()) return err("Refused: the path cannot be resolved: " + shown);
  // A link named like a picture that leads to something else.
  if (!is_picture_or_video_ext(extension_of(real)))
    return err("Refused: " + shown + " leads to what is not a picture or video");
  if (is_within(real, resolved(data_dir))) return ok_status();
  for (const std::string& folder : granted_folders)
    if (is_within(real, resolved(folder))) return ok_status();
  return err("Refused: outside the folders Korvo was given: " + shown);
}

}  // namespace korvo::host
