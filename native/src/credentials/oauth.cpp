/*
 * Runs a single-use HTTP listener on the loopback address. serve_once binds the port, announces it
 * through on_listening, accepts one connection and takes the second word of its request line as
 * the URL. It then sends a fixed page, closes both sockets and returns the port and URL as JSON.
 * One deadline covers the whole read of the request line, while the wait for a connection has
 * none. A failure before the reply returns an error text, and no page is sent.
 */
#include "credentials/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace korvo::oauth {
namespace {

constexpr const char* kLog = "korvo_lib::oauth";

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html><body style=\"font-family:system-ui;text-align:center;padding:4em\">\n"
    "<h2>Connected!</h2>\n"
    "<p>You can close this tab and return to Korvo.</p>\n"
    "</body></html>";

// Content-Length is computed from kPage, so the header stays right when the page text changes.
std::string reply_bytes() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPage);
}

// The code point at `i` of valid UTF-8 text, and its length in bytes.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // The text must already be valid UTF-8, because the continuation bytes are read without a bounds
  // check. read_request_line validates the line before it gets here.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask drops the length bits of the lead byte. For C3 A9, len is 2, the mask is 0x1F and c
  // starts as 3; the next byte adds 0x29, giving (3 << 6) | 0x29 = 0xE9.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The tokens are views into `s`, so the caller's string must outlive them. `start` is npos between
// tokens, which makes a run of white space one separator and yields no empty token.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space = utf8::is_white_space(decode_at(s, i, len));
    if (space && start != std::string_view::npos) {
      tokens.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A token that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

// The first line of the request, without its line ending. Errors are the command's texts.
Result<std::string> read_request_line(int fd, std::chrono::milliseconds timeout) {
  // One deadline is fixed for the whole line, so a client that sends a byte at a time cannot
  // stretch the wait. The steady clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(kMaxRequestLine, '\0');
  size_t filled = 0;
  size_t line_end = std::string::npos;
  while (true) {
    // The search comes before the full-buffer check, so a line whose feed is the very last of the
    // 8192 bytes is still accepted.
    auto nl = std::string_view(buffer.data(), filled).find('\n');
    if (nl != std::string_view::npos) {
      line_end = nl + 1;
      break;
    }
    // This check also keeps recv from being called with a length of zero, whose return of 0 would
    // look like the client closing.
    if (filled == buffer.size()) return err("Failed to read request: request line too long");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as an endless wait. Less than a whole
    // millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return err("Failed to read request: " + os_error(ETIMEDOUT));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return err("Failed to read request: " + os_error(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("Failed to read request: " + os_error(errno));
    }
    // The client closed its sending side. Whatever arrived so far is then taken as the line, even
    // without a line feed.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (line_end == std::string::npos) {
    if (filled == 0) return err("No request line received");
    line_end = filled;
  }
  // One recv may also bring in headers that follow the line; cutting at line_end drops them.
  std::string line = buffer.substr(0, line_end);
  if (!utf8::is_valid(line))
    return err("Failed to read request: stream did not contain valid UTF-8");
  // A carriage return is removed only together with a line feed, so "GET /a HTTP/1.1\r\n" loses
  // both.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

// Everything that can be sent; a client that went away is no failure of the call, and
// MSG_NOSIGNAL keeps its reset from raising SIGPIPE.
void send_all(int fd, std::string_view bytes) {
  // send may take only part of the bytes, so the view shrinks by what was accepted until nothing
  // remains.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

CmdResult serve_once(const ServerOptions& options) {
  // The error code comes in as an argument, so errno is read before the message is built and no
  // later call can change it.
  auto bind_error = [](int code) {
    return err("Failed to bind OAuth callback port " + std::to_string(kPort) + ": " +
               os_error(code) + ". Is another instance running?");
  };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return bind_error(errno);
  int on = 1;
  // Address reuse only (never port sharing): a second listener on the port must fail.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return bind_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0)
    return bind_error(errno);

  // The reported port is the one the kernel says the socket has, not a copy of the constant.
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return err("Failed to get local addr: " + os_error(errno));
  uint16_t port = ntohs(local.sin_port);
  log::info(kLog, "OAuth callback server listening on port " + std::to_string(port));
  // The socket is already listening here, so a browser opened from this callback is queued even
  // though accept has not been called yet.
  if (options.on_listening) options.on_listening(port);

  UniqueFd connection;
  // A signal, or a client that gave up before it was accepted, does not use up the one connection;
  // the loop waits for the next.
  while (!connection.valid()) {
    connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid() && errno != EINTR && errno != ECONNABORTED)
      return err("Failed to accept connection: " + os_error(errno));
  }

  auto line = read_request_line(connection.get(), options.read_timeout);
  if (!line) return std::move(line).take_error();  // the connection closes before the listener
  // `tokens` points into `line`, and the URL is copied out of it below. "GET /cb?code=1 HTTP/1.1"
  // gives three tokens, the second being the target; two are enough to go on.
  auto tokens = split_white_space(*line);
  if (tokens.size() < 2) return err("Invalid HTTP request line");
  std::string url(tokens[1]);

  // The page goes out before the connection is closed, and the listener is closed before the
  // result is built, so the port is already released when the caller gets the URL.
  send_all(connection.get(), reply_bytes());
  connection.reset();
  listener.reset();

  nlohmann::ordered_json result;
  result["port"] = port;
  result["url"] = url;
  return result;
}

CmdResult oauth_start_server() {
  return serve_once(ServerOptions{});
}

}  // namespace korvo::oauth
