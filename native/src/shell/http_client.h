// The shell's HTTP client (libcurl): one request at a time per call, only http and https,
// redirects followed by hand so that every address is checked before anything is sent to it, and
// time-outs so that a stalled transfer ends with an error.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/plugin.h"
#include "shell/scope.h"

namespace korvo::shell::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  long timeout_ms = 0;  // the whole exchange; 0: none beyond the stall limit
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
using Guard = std::function<Status(const scope::ParsedUrl&)>;

Result<Response> fetch(const Request& request, const Limits& limits, const Guard& guard);

// The HTTP plugin over a given URL scope (plugins.h's `http_plugin` uses the configuration's).
struct PluginOptions {
  std::vector<std::string> scope;
  Limits limits;
};
Plugin http_plugin_with(PluginOptions options);

}  // namespace korvo::shell::http
