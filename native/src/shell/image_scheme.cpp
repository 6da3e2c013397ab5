#include "shell/image_scheme.h"

#include <webkit2/webkit2.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/data_folder.h"
#include "base/log.h"
#include "base/runtime.h"
#include "host/host.h"
#include "host/image_access.h"
#include "image/image.h"
#include "shell/scheme_answer.h"
#include "shell/shell_state.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::image";

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// The page is not trusted with the user's files: a request for anything but a picture or video
// inside the granted folders or the data folder is refused before any file is read.
std::optional<SchemeAnswer> refusal(const AppHandle& app, const std::string& uri) {
  auto parsed = image::parse_request(uri);
  const auto* request = std::get_if<image::ImageRequest>(&parsed);
  // A request the image module cannot read is its own to answer (400, with its text).
  if (!request || request->source_path.empty()) return std::nullopt;
  auto data_dir = data_folder::or_resolved(app.paths.data_dir);
  if (!data_dir) return std::nullopt;  // the module answers 500 with the cause
  std::vector<std::string> granted =
      app.granted_folders ? app.granted_folders() : std::vector<std::string>{};
  Status allowed = host::image_read_allowed(request->source_path, *data_dir, granted);
  if (allowed) return std::nullopt;
  log::warn(kLog, "[image] " + allowed.error());
  SchemeAnswer a;
  a.status = 403;
  a.reason = reason_phrase(403);
  a.content_type = "text/plain";
  a.body = bytes_taking(allowed.error());
  return a;
}

}  // namespace

SchemeAnswer answer_image_request(const AppHandle& app, const std::string& uri) {
  SchemeAnswer a;
  try {
    if (auto refused = refusal(app, uri)) return std::move(*refused);
    image::SchemeResponse r = image::handle_scheme_request(app, uri);
    a.status = r.status;
    a.reason = reason_phrase(r.status);
    a.content_type = r.content_type;
    a.body = bytes_taking(std::move(r.body));
    a.headers = std::move(r.headers);
  } catch (...) {
    a.status = 500;
    a.reason = reason_phrase(500);
    a.content_type = "text/plain";
    a.body = bytes_taking(runtime::describe_exception(std::current_exception()));
  }
  return a;
}

void on_image_scheme(WebKitURISchemeRequest* request, void* data) {
  auto* shell = static_cast<Shell*>(data);
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // One thread per request: conversions of one picture never wait behind another's.
  std::thread([shell, request, uri] {
    finish_scheme_request(request, answer_image_request(shell->host->app().handle, uri));
  }).detach();
}

}  // namespace korvo::shell
