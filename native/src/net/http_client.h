// The HTTP client (libcurl): one request at a time per call, only http and https,
// redirects followed by hand so that every address is checked before anything is sent to it, and
// time-outs so that a stalled transfer ends with an error.
#pragma once

#include <functional>
#include <string>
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
  long timeout_ms = 0;  // the whole exchange; 0: none beyond the stall limit
  std::string ca_file;  // when set, the only trusted certificate authorities (tests)
};

struct Response {
  long status = 0;
  std::string status_text;
  std::string url;  // the address that answered, after redirects
  Headers headers;
  std::string body;
};

struct Limits {
  long connect_timeout_ms = 30000;
  long stall_seconds = 30;  // a transfer that moves no byte for this long fails
  size_t max_body_bytes = 64u * 1024 * 1024;
  int max_redirects = 10;
};

// Decides whether an address may be contacted; its error is the call's answer.
using Guard = std::function<Status(const ParsedUrl&)>;

Result<Response> fetch(const Request& request, const Limits& limits, const Guard& guard);

}  // namespace korvo::net::http
