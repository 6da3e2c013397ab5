#include "shell/scheme_answer.h"

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/main_queue.h"

namespace korvo::shell {

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  // The queue takes copyable jobs; the answer owns its bytes, so it travels behind a pointer.
  auto shared = std::make_shared<SchemeAnswer>(std::move(answer));
  post_to_main([request, shared] {
    SchemeAnswer& answer = *shared;
    if (answer.failure) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.failure->c_str());
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      g_object_unref(request);
      return;
    }
    if (!answer.body) answer.body.reset(g_bytes_new(nullptr, 0));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(answer.body.get());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(
        stream, static_cast<gint64>(g_bytes_get_size(answer.body.get())));
    webkit_uri_scheme_response_set_status(response, answer.status, answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The response's MIME type alone is not a header: fetch() would see no type.
    if (!answer.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_object_unref(request);
  });
}

}  // namespace korvo::shell
