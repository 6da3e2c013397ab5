// Absolute URLs, parsed and normalised the way they are sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvo::net {

struct ParsedUrl {
  std::string scheme;  // lower case
  bool hierarchical = false;
  std::string authority;   // host (lower case) and ":port" when not the scheme's default
  std::string path;        // "/..." for hierarchical URLs; the rest after "scheme:" otherwise
  std::string query;       // without "?"
  std::string normalized;  // the URL as it is sent: no user information, no fragment
};

// Parses and normalises a URL; an error for text that is not an absolute URL.
Result<ParsedUrl> parse_url(const std::string& url);

// An https address, or plain http to this machine's loopback interface (127.0.0.1, localhost,
// [::1]), where no one else can read or change what is sent.
bool https_or_loopback(const ParsedUrl& url);
// Whether the URL's host is this machine's loopback interface, whatever its scheme.
bool on_loopback(const ParsedUrl& url);

// The bytes a percent-encoded text stands for. A "%" not followed by two hex digits stays as it
// is when lenient; strict answers nothing for it.
enum class PercentMode { lenient, strict };
std::optional<std::string> percent_decode(std::string_view s, PercentMode mode);
// The lenient form, which always has an answer.
std::string percent_decode(std::string_view s);

}  // namespace korvo::net
