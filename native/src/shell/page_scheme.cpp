/*
 * Serves the web view's requests for the app's own files. The handler copies the address and path
 * out of the request, a blocking worker builds the answer from the assets, and
 * finish_scheme_request completes it on the main thread.
 */
#include "shell/page_scheme.h"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "base/runtime.h"
#include "shell/assets.h"
#include "shell/scheme_answer.h"
#include "shell/shell_state.h"

namespace korvo::shell {
namespace {

SchemeAnswer answer_page_request(const std::string& uri, const std::string& path) {
  SchemeAnswer a;
  if (!is_app_uri(uri.c_str())) {
    a.failure = "unknown host";
    return a;
  }
  // An unknown asset is a 404 the page can read, unlike a failure, which ends the request without
  // a response.
  if (!resolve_asset_key(path)) {
    a.status = 404;
    a.reason = "Not Found";
    a.content_type = "text/plain";
    a.body = bytes_taking(std::string("Not Found"));
    return a;
  }
  auto served = serve_asset(path);
  if (!served) {
    a.failure = served.error();
    return a;
  }
  a.content_type = served->content_type;
  a.body = bytes_taking(std::move(served->body));
  return a;
}

}  // namespace

void on_page_scheme(WebKitURISchemeRequest* request, void*) {
  // Keeps the request alive past this call; finish_scheme_request drops the reference.
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  runtime::spawn_blocking(
      [request, uri, path] { finish_scheme_request(request, answer_page_request(uri, path)); });
}

}  // namespace korvo::shell
