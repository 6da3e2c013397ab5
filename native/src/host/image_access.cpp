#include "host/image_access.h"

#include <algorithm>
#include <cctype>
#include <string_view>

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

}  // namespace

bool is_picture_or_video_ext(const std::string& ext) {
  static constexpr std::string_view kTypes[] = {
      "jpg", "jpeg", "png", "gif", "webp", "tif", "tiff", "heic", "heif", "bmp", "avif", "svg",
      "ico", "mp4",  "m4v", "mov", "avi",  "mkv", "webm", "wmv",  "flv",  "mpg", "mpeg", "3gp"};
  return std::find(std::begin(kTypes), std::end(kTypes), ext) != std::end(kTypes);
}

Result<grant::Decision> open_image_source(const std::string& source_path, const fs::path& data_dir,
                                          const std::vector<std::string>& granted_folders) {
  const std::string shown = utf8::quote_input(source_path);
  if (source_path.find('\0') != std::string::npos)
    return err("Refused: the path contains a NUL character");
  const fs::path requested(source_path);
  if (!requested.is_absolute()) return err("Refused: the path is not absolute: " + shown);
  if (!is_picture_or_video_ext(extension_of(requested)))
    return err("Refused: not a picture or video: " + shown);
  grant::Folders folders{granted_folders, {}, false};
  // The data folder as named and where it lies (it may be a link to another drive).
  for (std::string& form : grant::forms_of(data_dir.native()))
    folders.granted.push_back(std::move(form));
  grant::Decision d = grant::open(source_path, grant::Use::Read, folders);
  if (d.verdict == grant::Verdict::Failed) return d;
  if (d.verdict != grant::Verdict::Opened)
    return err("Refused: outside the folders Korvo was given: " + shown);
  // A link named like a picture that leads to something else.
  if (!is_picture_or_video_ext(extension_of(d.real)))
    return err("Refused: " + shown + " leads to what is not a picture or video");
  return d;
}

}  // namespace korvo::host
