/*
 * Runs one HTTP request through libcurl and follows redirects in its own loop. fetch validates the
 * method and headers, then on each hop asks the guard, sets up a fresh handle and Transfer, and
 * blocks in curl_easy_perform. During that call libcurl feeds on_header and on_body, which gather
 * the response in the Transfer or pass it to the hooks. A callback that must stop stores the
 * reason in the Transfer and returns a short count, which fetch turns into the answer. Method,
 * body and headers live across hops and are rewritten by the redirect rules.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/handles.h"

namespace korvo::net::http {
namespace {

// libcurl wants its global set-up done before other use; call_once also makes a second thread's
// first fetch wait until that set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Letters, digits and the listed marks only, so an empty name, or one with a space or a colon, is
// refused before it can reach a request line or header line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// CR or LF would end the header line early and start another; a NUL would cut it short, since the
// line goes to libcurl as a C string. An empty value passes.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop, shared by fetch and the two callbacks. libcurl holds only a raw pointer to
// it, so it must stay in place until curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const Hooks* hooks = nullptr;
  std::string url;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
  std::string status_text;
  Headers headers;
  bool in_headers = false;             // between a status line and the blank line after it
  bool head_sent = false;              // the final response's head went to the hooks
  std::optional<std::string> failure;  // a hook's error, which ends the exchange

  // A body hook alone also needs the head logic: on_body uses head_sent to tell the final body
  // from a redirect's.
  bool takes_head() const { return hooks->head || hooks->body; }
};

// The -1 set beforehand stands if the query fails, so both an undeclared length and a failed query
// come out as -1, while a declared 0 stays 0.
long long declared_length(CURL* c) {
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 ? static_cast<long long>(length) : -1;
}

Response head_of(const Transfer& t, long status) {
  Response head;
  head.status = status;
  head.status_text = t.status_text;
  head.url = t.url;
  head.headers = t.headers;
  head.content_length = declared_length(t.curl);
  return head;
}

// head_sent is set even without a head hook, because on_body and on_header depend on it. False
// means that failure is filled in.
bool send_head(Transfer& t, long status) {
  t.head_sent = true;
  if (!t.hooks->head) return true;
  if (Status s = t.hooks->head(head_of(t, status)); !s) {
    t.failure = s.error();
    return false;
  }
  return true;
}

// The end of one response's headers. Interim answers and redirects are passed over (the
// library resolves a redirect's address only once its body is read; one it cannot resolve makes
// the response final, and its head is sent then); otherwise this is the final response, and a
// hook sees its head before any of its body.
bool headers_done(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;
  // Names are compared without case since servers may send "location"; HTTP/2 does so by rule.
  bool has_location = std::any_of(t.headers.begin(), t.headers.end(),
                                  [](const auto& h) { return iequals(h.first, "Location"); });
  if (is_redirect(status) && has_location) return true;
  return send_head(t, status);
}

// libcurl takes any return other than the byte count as a write error and ends the transfer, so
// every accepted path returns n, even for bytes that are dropped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->hooks->body) {
    if (!t->head_sent) return n;  // the body of a redirect
    if (Status s = t->hooks->body(std::string_view(data, n)); !s) {
      t->failure = s.error();
      return 0;  // aborts the transfer
    }
    return n;
  }
  // Tested before appending, so the gathered body never exceeds max_body; a body of exactly
  // max_body bytes is still accepted.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this once per complete header line, status lines and the closing blank line
// included. The bytes are not NUL-terminated, hence the view with an explicit length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->head_sent) return n;  // trailers, after the head went out
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue, say): start over.
    t->headers.clear();
    t->status_text.clear();
    t->in_headers = true;
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // The text after the second space: "HTTP/1.1 404 Not Found" has spaces at 8 and 12, which
    // leaves "Not Found". A line without a second space leaves the text empty.
    if (second != std::string_view::npos) t->status_text = std::string(line.substr(second + 1));
    return n;
  }
  if (line.empty()) {
    // in_headers lets the blank line count once per response, so one that closes the trailers of a
    // passed-over redirect does not run headers_done again.
    if (!t->in_headers || !t->takes_head()) return n;
    t->in_headers = false;
    return headers_done(*t) ? n : 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

}  // namespace

Result<Response> fetch(const Request& request, const Limits& limits, const Guard& guard,
                       const Hooks& hooks) {
  global_init();
  std::string method = upper(request.method.empty() ? "GET" : request.method);
  if (!is_token(method)) return err("invalid HTTP method: " + request.method);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return err("invalid header name: " + name);
    if (!is_header_value(value)) return err("invalid value for header " + name);
  }
  auto url = parse_url(request.url);
  if (!url) return std::move(url).take_error();
  Headers headers = request.headers;
  std::string body = request.body;
  // Methods other than GET and HEAD send a body even when it is empty, so a bare POST still
  // declares a length of 0.
  bool send_body = !body.empty() || (method != "GET" && method != "HEAD");

  for (int hop = 0;; ++hop) {
    if (url->scheme != "http" && url->scheme != "https")
      return err("unsupported URL scheme: " + url->normalized);
    if (guard) {
      // Runs on every hop, before a handle exists, so a redirect's target is judged just like the
      // first address.
      if (Status s = guard(*url); !s) return std::move(s).take_error();
    }
    CHandle<CURL, curl_easy_cleanup> curl(curl_easy_init());
    if (!curl) return err("failed to start an HTTP request");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.curl = c;
    t.hooks = &hooks;
    t.url = url->normalized;
    t.max_body = limits.max_body_bytes;
    curl_easy_setopt(c, CURLOPT_URL, url->normalized.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Letting libcurl follow redirects would bypass the guard, the redirect hook and the header
    // rules below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    // Together with the next option: under 1 byte per second for stall_seconds ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
    if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (request.read_buffer_bytes > 0)
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.read_buffer_bytes);
    if (!request.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
      // Clears the default certificate directory, which would otherwise be consulted beside
      // ca_file.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // NOBODY also tells libcurl not to wait for a body after the headers; a body set on a HEAD
    // request is not sent.
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || send_body) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (send_body) {
        // libcurl keeps this pointer without copying, so body must not change until the transfer
        // ends. The explicit size lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }
    CHandle<curl_slist, curl_slist_free_all> list;
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
      has_expect = has_expect || iequals(name, "Expect");
      // libcurl reads "Name:" with nothing after it as an order to remove that header; "Name;" is
      // its form for sending one with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    // Stops libcurl from adding "Expect: 100-continue" by itself, which can delay a larger body; a
    // caller's own Expect header is kept.
    if (!has_expect) list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    // The two stored reasons come before rc, because a callback's abort also makes rc an error,
    // and its generic text would hide the real cause.
    if (t.failure) return err(*t.failure);
    if (t.too_large) return err("response too large from " + url->normalized);
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (hooks.transport_error) return err(hooks.transport_error(why));
      return err("error sending request for url (" + url->normalized + "): " + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The absolute form of Location, resolved by libcurl. The handle owns the string, so it must
    // be used before this hop ends.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(status) || !location) {
      if (t.takes_head() && !t.head_sent && !send_head(t, status)) return err(*t.failure);
      Response out;
      out.status = status;
      out.status_text = std::move(t.status_text);
      out.url = url->normalized;
      out.headers = std::move(t.headers);
      out.body = std::move(t.body);
      out.content_length = declared_length(c);
      return out;
    }
    if (hooks.redirect) {
      if (Status s = hooks.redirect(hop, location); !s) return std::move(s).take_error();
    }
    // With max_redirects 10, hops 0 to 9 may redirect and the redirect answering hop 10 fails,
    // after up to 11 requests. The hook above has already seen that last one.
    if (hop >= limits.max_redirects) return err("too many redirects from " + request.url);
    auto next = parse_url(location);
    if (!next) return std::move(next).take_error();
    // A 303 turns everything but HEAD into GET; 301 and 302 do so only for POST; 307 and 308
    // change nothing. A PUT answered by 302 is thus sent again as PUT with its body.
    if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      send_body = false;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) {
                                     return iequals(h.first, "Content-Type") ||
                                            iequals(h.first, "Content-Length");
                                   }),
                    headers.end());
    }
    if (next->scheme != url->scheme || next->authority != url->authority) {
      // Credentials never follow a redirect to another origin.
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) {
                                     return iequals(h.first, "Authorization") ||
                                            iequals(h.first, "Cookie") ||
                                            iequals(h.first, "Proxy-Authorization");
                                   }),
                    headers.end());
    }
    url = std::move(next);
  }
}

}  // namespace korvo::net::http
