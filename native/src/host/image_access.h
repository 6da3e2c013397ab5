// What the image scheme may read for the page. The page is not trusted: the scheme reads only
// pictures and videos inside the folders the user granted and the data folder, judged by where
// the path leads once its links are resolved.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::host {

// Whether the extension (lower-cased, without its dot) names a picture or a video.
bool is_picture_or_video_ext(const std::string& ext);

// Ok when `source_path` (as the request names it) may be read: absolute, of a picture or video
// type, and, resolved through its links, inside one of `granted_folders` or `data_dir`.
// Otherwise the refusal's text, naming the cause.
Status image_read_allowed(const std::string& source_path, const std::filesystem::path& data_dir,
                          const std::vector<std::string>& granted_folders);

}  // namespace korvo::host
