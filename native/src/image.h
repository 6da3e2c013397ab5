// Picture decoding, thumbnails and full-resolution pictures, and the image:// scheme.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "result.h"

namespace korvo::image {

// Heavy: the dispatcher runs it on the blocking pool.
CmdResult image_resize_to_bytes(const AppHandle& app, const std::string& source_path,
                                const std::string& mtime);

// One answer of the image:// scheme.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one image:// request (the whole URI as the webview sent it). Runs off the main thread.
SchemeResponse handle_scheme_request(const AppHandle& app, const std::string& uri);

}  // namespace korvo::image
