// What the image scheme may read for the page. The page is not trusted: the scheme reads only
// pictures and videos inside the folders the user granted and the data folder, judged by where
// the opened file really lies.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/grant.h"
#include "base/result.h"

namespace korvo::host {

// Whether the extension (lower-cased, without its dot) names a picture or a video.
bool is_picture_or_video_ext(const std::string& ext);

// The file a request names, when it may be read: absolute, of a picture or video type, and
// inside one of `granted_folders` or `data_dir` as written and as opened. The decision holds the
// open file (Opened) or, for a file inside that cannot be opened, the reason (Failed); otherwise
// the refusal's text.
Result<grant::Decision> open_image_source(const std::string& source_path,
                                          const std::filesystem::path& data_dir,
                                          const std::vector<std::string>& granted_folders);

}  // namespace korvo::host
