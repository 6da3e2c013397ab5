// How both of the web view's schemes answer: a response built off the main thread, finished on
// it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/handles.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace korvo::shell {

using OwnedBytes = CHandle<GBytes, g_bytes_unref>;

// Bytes for the web view to read: the container itself moves behind the GBytes, which frees it
// when the view is done with it; nothing is copied.
template <class Container>
OwnedBytes bytes_taking(Container&& bytes) {
  using Owned = std::decay_t<Container>;
  auto* owned = new Owned(std::forward<Container>(bytes));
  return OwnedBytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Owned*>(p); }, owned));
}

struct SchemeAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  OwnedBytes body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> failure;  // the request fails without a response
};

// Finishes a scheme request on the main thread; takes over the caller's reference. Any thread.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer);

}  // namespace korvo::shell
