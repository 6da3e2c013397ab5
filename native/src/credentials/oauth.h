// The one-shot local callback server for browser sign-in: it answers the first request on
// 127.0.0.1:19418 with a short page and hands back that request's target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.h"

namespace korvo::oauth {

inline constexpr uint16_t kPort = 19418;
// The request line must fit in the line reader's buffer, its line feed included.
inline constexpr size_t kMaxRequestLine = 8192;

struct ServerOptions {
  // From the accepted connection to the end of the request line.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Called once the listener is bound and listening, with its port.
  std::function<void(uint16_t)> on_listening;
};

// Binds, waits for one connection, reads its request line, replies and closes. The wait for the
// connection has no bound, so callers run it on a thread of its own.
CmdResult serve_once(const ServerOptions& options);

// The command: {"port": 19418, "url": <request target>} or one error string.
CmdResult oauth_start_server();

}  // namespace korvo::oauth
