#include "image.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::image {

CmdResult image_resize_to_bytes(const AppHandle&, const std::string&, const std::string&) { return unavailable("image_resize_to_bytes"); }

}  // namespace korvo::image

namespace korvo::image {

SchemeResponse handle_scheme_request(const AppHandle&, const std::string&) {
  SchemeResponse r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "Not found";
  return r;
}

}  // namespace korvo::image
