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
#include "base/grant.h"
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

const char* reason_phrase(int status);

SchemeAnswer scheme_answer(const AppHandle& app, const std::string& uri,
                           const image::ReadFrom& from) {
  image::SchemeResponse r = image::handle_scheme_request(app, uri, from);
  SchemeAnswer a;
  a.status = r.status;
  a.reason = reason_phrase(r.status);
  a.content_type = r.content_type;
  a.body = bytes_taking(std::move(r.body));
  a.headers = std::move(r.headers);
  return a;
}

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

SchemeAnswer refusal(const std::string& text) {
  log::warn(kLog, "[image] " + text);
  SchemeAnswer a;
  a.status = 403;
  a.reason = reason_phrase(403);
  a.content_type = "text/plain";
  a.body = bytes_taking(text);
  return a;
}

// The page is not trusted with the user's files: the picture is opened once, inside the granted
// folders or the data folder, and read through that descriptor; anything else is refused before
// any of it is read.
SchemeAnswer answer(const AppHandle& app, const std::string& uri) {
  auto parsed = image::parse_request(uri);
  const auto* request = std::get_if<image::ImageRequest>(&parsed);
  auto data_dir = data_folder::or_resolved(app.paths.data_dir);
  // A request the image module cannot read is its own to answer (400, with its text), as is a
  // data folder that cannot be found (500, with the cause).
  if (!request || request->source_path.empty() || !data_dir) return scheme_answer(app, uri, {});
  std::vector<std::string> granted =
      app.granted_folders ? app.granted_folders() : std::vector<std::string>{};
  auto source = host::open_image_source(request->source_path, *data_dir, granted);
  if (!source) return refusal(source.error());
  return scheme_answer(app, uri, image::read_from(*source));
}

}  // namespace

SchemeAnswer answer_image_request(const AppHandle& app, const std::string& uri) {
  SchemeAnswer a;
  try {
    return answer(app, uri);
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
