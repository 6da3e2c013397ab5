#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/handles.h"

namespace korvo::net {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Gives an empty string for a part that is absent or cannot be read. libcurl allocates the text,
// so it is copied and released with curl_free.
std::string curl_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ParsedUrl> parse_url(const std::string& url) {
  auto colon = url.find(':');
  // Only the form is checked: "localhost:8080/x" passes with scheme "localhost" and path "8080/x".
  if (colon == std::string::npos || !valid_scheme(std::string_view(url).substr(0, colon)))
    return err("invalid URL: " + url);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return err("invalid URL: " + url);
  ParsedUrl out;
  out.scheme = lower(url.substr(0, colon));
  if (url.compare(colon + 1, 2, "//") != 0) {
    out.path = url.substr(colon + 1);
    if (auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
    if (out.path.empty()) return err("invalid URL: " + url);
    out.normalized = out.scheme + ":" + out.path;
    return out;
  }
  CHandle<CURLU, curl_url_cleanup> h(curl_url());
  if (!h) return err("out of memory");
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return err("invalid URL: " + url);
  out.hierarchical = true;
  std::string host = lower(curl_part(h.get(), CURLUPART_HOST));
  std::string port = curl_part(h.get(), CURLUPART_PORT);
  if ((out.scheme == "https" && port == "443") || (out.scheme == "http" && port == "80")) {
    port.clear();
    curl_url_set(h.get(), CURLUPART_PORT, nullptr, 0);
  }
  out.authority = port.empty() ? host : host + ":" + port;
  out.path = curl_part(h.get(), CURLUPART_PATH);
  if (out.path.empty()) out.path = "/";
  out.query = curl_part(h.get(), CURLUPART_QUERY);
  curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (!host.empty()) curl_url_set(h.get(), CURLUPART_HOST, host.c_str(), 0);
  out.normalized = curl_part(h.get(), CURLUPART_URL);
  return out;
}

// Compares names without resolving them. The port is cut at the last colon, but a bracketed IPv6
// host has colons of its own and is cut after "]": "[::1]:8080" gives "[::1]".
bool on_loopback(const ParsedUrl& url) {
  if (url.authority.empty()) return false;
  std::string host = url.authority.front() == '['
                         ? url.authority.substr(0, url.authority.find(']') + 1)
                         : url.authority.substr(0, url.authority.rfind(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool https_or_loopback(const ParsedUrl& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && on_loopback(url);
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further; "+" stays "+". The result may
// hold any byte, NUL included.
std::optional<std::string> percent_decode(std::string_view s, PercentMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. In "%4G" hi is 4 but lo is -1, so lenient mode copies
    // "%" and then "4" and "G" as plain characters.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : hex_value(s[i + 2]);
    if (lo >= 0) {
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '%' && mode == PercentMode::strict) {
      return std::nullopt;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  // Only strict mode returns nothing, so the dereference always has a value.
  return *percent_decode(s, PercentMode::lenient);
}

}  // namespace korvo::net
