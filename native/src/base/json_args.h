// Reading command arguments out of a call's JSON object. Refusal reasons follow the JSON
// reader's wording ("invalid type: string \"1\", expected u8"), so the front end sees the same
// text whichever argument failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvo::json_args {

// "integer `5`", "string \"x\"", "sequence", ... : how a found value is named in a refusal.
std::string describe_found(const nlohmann::json& value);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const nlohmann::json& value, const std::string& expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(const nlohmann::json& value, const std::string& expected);

Result<std::string> as_string(const nlohmann::json& v);
// A string naming a file: one holding a NUL is refused ("invalid value: ..., expected a path
// without NUL characters").
Result<std::string> as_path(const nlohmann::json& v);
Result<std::vector<std::string>> as_paths(const nlohmann::json& v);
inline constexpr const char* kPathWithoutNul = "a path without NUL characters";
Result<uint64_t> as_count(const nlohmann::json& v);
Result<float> as_float(const nlohmann::json& v);
Result<double> as_double(const nlohmann::json& v);
Result<std::vector<uint8_t>> as_bytes(const nlohmann::json& v);
Result<std::vector<float>> as_floats(const nlohmann::json& v);
Result<std::vector<std::string>> as_strings(const nlohmann::json& v);
Result<nlohmann::json> as_values(const nlohmann::json& v);

// Serialises a reply without ever throwing: text that is not UTF-8 is replaced.
std::string dump_safe(const nlohmann::json& value);

// The limits of one call line, the same at both doors (the window's channel and korvo-ipc), each
// checked before the line is expanded into values.
// Deepest nesting a message may have; copying, printing and freeing a value recurse, so a
// deeper one would exhaust the stack.
inline constexpr int kMaxDepth = 512;
// The longest line: a parsed value costs many times its text. The largest line the page sends is
// a Share upload, a file of up to 25 MiB as Base64 (about 35 MB); statement batches take a few.
inline constexpr size_t kMaxLineBytes = 48u << 20;
// The most items one array may hold: a picture of 4 MiB as byte values, each item costing about
// ninety bytes once read (the values, their copies into the command's arguments).
inline constexpr size_t kMaxArrayItems = 4u << 20;

// A member an object held more than once: the JSON reader keeps only the last one, so the fact is
// kept here for the decoders that must refuse it. `object` is the object's JSON pointer.
struct Repeated {
  std::string object;
  std::string key;
};
// An incoming message parsed without recursion. Arrays and objects nested past kMaxDepth are
// dropped while parsing (so the rest, its id among it, stays usable) and `too_deep` is set.
struct Message {
  nlohmann::json value;
  bool too_deep = false;
  // Past a size limit: only the id, when the line's head names one, is read; `too_large` is the
  // refusal.
  const char* too_large = nullptr;
  std::vector<Repeated> repeated;  // in the order met
};
Message parse_message(std::string_view text);
// The message of a line longer than kMaxLineBytes, of which only `head` (its first
// kTooLongHeadBytes) was kept.
inline constexpr size_t kTooLongHeadBytes = 256;
Message too_long_message(std::string_view head);
inline constexpr const char* kTooDeep = "invalid IPC message: nested deeper than 512 levels";
inline constexpr const char* kTooLong = "invalid IPC message: longer than 50331648 bytes";
inline constexpr const char* kTooManyItems =
    "invalid IPC message: an array of more than 4194304 items";
std::string dump_safe(const nlohmann::ordered_json& value);

}  // namespace korvo::json_args
