#include "shell/image_scheme.h"

#include <webkit2/webkit2.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/runtime.h"
#include "host/host.h"
#include "image/image.h"
#include "shell/scheme_answer.h"
#include "shell/shell_state.h"

namespace korvo::shell {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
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

}  // namespace

void on_image_scheme(WebKitURISchemeRequest* request, void* data) {
  auto* shell = static_cast<Shell*>(data);
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // One thread per request: conversions of one picture never wait behind another's.
  std::thread([shell, request, uri] {
    SchemeAnswer a;
    try {
      image::SchemeResponse r = image::handle_scheme_request(shell->host->app().handle, uri);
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
    finish_scheme_request(request, std::move(a));
  }).detach();
}

}  // namespace korvo::shell
