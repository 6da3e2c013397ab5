// UTF-8 checks with the position and length of the first bad sequence, and lossy decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::utf8 {

struct Utf8Error {
  size_t valid_up_to = 0;           // bytes before the bad sequence
  std::optional<size_t> error_len;  // absent: the text ends inside a sequence
};

// The first bad sequence, if any.
std::optional<Utf8Error> first_error(std::string_view s);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid(std::string_view s) {
  return !first_error(s).has_value();
}

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& e);

// Every bad sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Most bytes of an input that an error text or a log line quotes.
inline constexpr size_t kQuoteLimit = 1024;

// `s` as quoted in a message: whole when it holds at most `limit` bytes, else its first bytes
// up to a character boundary and "… (N bytes)" with its full length.
std::string quote_input(std::string_view s, size_t limit = kQuoteLimit);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without the white space at both ends; a bad sequence at an end is kept, as a non-space.
std::string_view trim_white_space(std::string_view s);

}  // namespace korvo::utf8
