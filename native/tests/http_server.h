// A loopback HTTP/1.1 server for tests and benchmarks (one request per connection): any status
// and headers, request bodies read, generated bodies of any size with or without a declared
// length, bodies cut short, answers that stall or never come. Every connection is served on its
// own thread, so a stalled one holds up no other; it stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvo::test {

// The generated content: a fixed 64 KiB pseudo-random block, repeated.
inline const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(64 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return block;
}

// The first `size` bytes of the generated content.
inline std::string pattern_bytes(uint64_t size) {
  const std::string& block = pattern_block();
  std::string out;
  out.reserve(size);
  while (out.size() < size)
    out.append(block, 0, std::min<uint64_t>(block.size(), size - out.size()));
  return out;
}

// SHA-256 of the first `size` bytes of the generated content, as lowercase hex.
inline std::string pattern_sha256(uint64_t size) {
  const std::string& block = pattern_block();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    EVP_DigestUpdate(ctx, block.data(), n);
    done += n;
  }
  unsigned char d[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    text += hex[d[i] >> 4];
    text += hex[d[i] & 15];
  }
  return text;
}

struct HttpExchange {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // sent as it is, unless `generated` is set
  bool silent = false;         // accept the request and never answer
  std::string reason;          // the status line's text; empty: the usual one for the status
  uint64_t generated = 0;      // send this many bytes of the generated content instead
  bool declare_length = true;  // without it the end of the body is the end of the connection
  uint64_t send_only = std::numeric_limits<uint64_t>::max();  // bytes of the body actually sent
  bool stall = false;  // after `send_only` bytes, hold the connection silently
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpExchange> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // When the last stalling answer had sent what it sends and fell silent.
  std::optional<std::chrono::steady_clock::time_point> stalled_since() const {
    std::lock_guard lock(mutex_);
    return stalled_since_;
  }

 private:
  // Waits until `fd` is readable; false once the server stops.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void accept_loop() {
    while (!stop_) {
      if (!wait_readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  bool send_all(int c, const char* data, size_t n) {
    while (n > 0) {
      pollfd p{c, POLLOUT, 0};
      int r = ::poll(&p, 1, 50);
      if (stop_) return false;
      if (r <= 0) continue;
      ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Reads until `data` holds `size` bytes; false when the connection ends first.
  bool receive(int c, std::string& data, size_t size) {
    char buf[65536];
    while (data.size() < size) {
      if (!wait_readable(c)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Silent until the client gives up (its end closes) or the server stops.
  void hold(int c) {
    char buf[4096];
    while (wait_readable(c))
      if (::recv(c, buf, sizeof buf, 0) <= 0) return;
  }

  void serve(int c) {
    std::string data;
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!receive(c, data, data.size() + 1)) return;
    HttpExchange ex;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream(line) >> ex.method >> ex.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      ex.headers[name] = value;
    }
    ex.body = data.substr(head_end + 4);
    size_t length =
        ex.headers.count("content-length") ? std::stoul(ex.headers["content-length"]) : 0;
    if (!receive(c, ex.body, length)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(ex);
    }
    HttpAnswer a = handler_(ex);
    if (a.silent) return hold(c);
    uint64_t size = a.generated ? a.generated : a.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                      (a.reason.empty() ? reason(a.status) : a.reason) + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    if (a.declare_length) out += "Content-Length: " + std::to_string(size) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(c, out.data(), out.size())) return;
    if (ex.method == "HEAD") return;

    uint64_t to_send = std::min(size, a.send_only);
    if (a.generated) {
      const std::string& block = pattern_block();
      for (uint64_t done = 0; done < to_send;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), to_send - done));
        if (!send_all(c, block.data(), n)) return;
        done += n;
      }
    } else if (!send_all(c, a.body.data(), static_cast<size_t>(to_send))) {
      return;
    }
    if (a.stall) {
      {
        std::lock_guard lock(mutex_);
        stalled_since_ = std::chrono::steady_clock::now();
      }
      hold(c);
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 302:
        return "Found";
      case 303:
        return "See Other";
      case 307:
        return "Temporary Redirect";
      case 404:
        return "Not Found";
      default:
        return "Status";
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<HttpExchange> requests_;
  std::optional<std::chrono::steady_clock::time_point> stalled_since_;
};

}  // namespace korvo::test
