// The HTTP client (libcurl): one request at a time per call, only http and https,
// redirects followed by hand so that every address is checked before anything is sent to it, and
// time-outs so that a stalled transfer ends with an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/url.h"

namespace korvo::net::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  long timeout_ms = 0;         // the whole exchange; 0: none beyond the stall limit
  long read_buffer_bytes = 0;  // what one read of the body takes at most; 0: the library's own
  std::string ca_file;         // when set, the only trusted certificate authorities (tests)
};

struct Response {
  long status = 0;
  std::string status_text;
  std::string url;  // the address that answered, after redirects
  Headers headers;
  std::string body;
  long long content_length = -1;  // as the response declares it; -1 when it does not
};

struct Limits {
  long connect_timeout_ms = 30000;
  long stall_seconds = 30;  // a transfer that moves no byte for this long fails
  size_t max_body_bytes = 64u * 1024 * 1024;
  int max_redirects = 10;
};

// Decides whether an address may be contacted; its error is the call's answer.
using Guard = std::function<Status(const ParsedUrl&)>;

// What a caller may take over from fetch; each is optional. An error from any of the first three
// ends the exchange and is the call's answer, word for word.
struct Hooks {
  // The final response's head (everything but the body), once its headers are in and before
  // any of its body.
  std::function<Status(const Response& head)> head;
  // That body piece by piece as it arrives, instead of gathered into the answer (no size limit
  // applies then): a download of any size in bounded memory.
  std::function<Status(std::string_view piece)> body;
  // A redirect before it is followed: how many came before it, and the absolute address.
  std::function<Status(int hop, const std::string& location)> redirect;
  // The call's answer when the connection or the transfer fails, from the library's reason.
  std::function<std::string(const std::string& reason)> transport_error;
};

Result<Response> fetch(const Request& request, const Limits& limits, const Guard& guard,
                       const Hooks& hooks = {});

}  // namespace korvo::net::http
