/*
 * Turns JSON values into typed command arguments, or into refusals naming the value found and the
 * kind expected, and parses incoming message lines within fixed limits. The converters check the
 * type before reading, and those that convert array items stop at the first bad one and return its
 * refusal instead of a partial list. parse_message checks the length, runs Scan over the text to
 * learn its depth, array sizes and repeated members, and only then builds a value by one of three
 * parses. The scan comes first so that an oversized array is found before it costs memory as
 * values.
 */
#include "base/json_args.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/utf8.h"

namespace korvo::json_args {
namespace {

// "1e+20" -> "1e20", "1e-07" -> "1e-7"
std::string tidy_exponent(std::string s) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exp;
}

std::string format_float(double d) {
  // Whole numbers below 1e16 keep a ".0", so 5.0 reads as "5.0" and can be told from the integer
  // 5. For 1e16 itself the loop below takes over: one digit already reads back exactly, giving
  // "1e+16" and then "1e16".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", prec, d);
    if (std::strtod(shorter, nullptr) == d) return tidy_exponent(shorter);
  }
  return tidy_exponent(buf);
}

}  // namespace

std::string describe_found(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case json::value_t::string:
      // Dumping through a json string adds the quotes and escapes, and bytes that are not UTF-8
      // are replaced instead of making dump throw.
      return "string " + json(utf8::quote_input(v.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string invalid_value(const nlohmann::json& value, const std::string& expected) {
  return "invalid value: " + describe_found(value) + ", expected " + expected;
}

std::string invalid_type(const nlohmann::json& value, const std::string& expected) {
  return "invalid type: " + describe_found(value) + ", expected " + expected;
}

Result<std::string> as_string(const nlohmann::json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::string> as_path(const nlohmann::json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  // The file system would stop at the NUL while the rest of the text still chose what to do.
  if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
    return err(invalid_value(v, kPathWithoutNul));
  return v.get<std::string>();
}

Result<std::vector<std::string>> as_paths(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto path = as_path(e);
    if (!path) return std::move(path).take_error();
    out.push_back(std::move(*path));
  }
  return out;
}

Result<uint64_t> as_count(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values; read as
  // int64_t, one above INT64_MAX would come out negative and be refused. A float is refused by
  // type even when whole, so 5.0 does not pass as 5.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return err(invalid_value(v, "usize"));
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  return err(invalid_type(v, "usize"));
}

Result<float> as_float(const nlohmann::json& v) {
  // Integers are accepted as well as floats, so 3 gives 3.0f.
  if (!v.is_number()) return err(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Result<double> as_double(const nlohmann::json& v) {
  if (!v.is_number()) return err(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::vector<uint8_t>> as_bytes(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned() || e.is_number_integer()) {
      // An unsigned value above INT64_MAX does not fit int64_t, so it is clamped and then fails
      // the range test like 256 does. The refusal quotes the item itself, not the clamped number.
      int64_t n = e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)
                      ? INT64_MAX
                      : e.get<int64_t>();
      if (n < 0 || n > 255) return err(invalid_value(e, "u8"));
      out.push_back(static_cast<uint8_t>(n));
    } else {
      return err(invalid_type(e, "u8"));
    }
  }
  return out;
}

Result<std::vector<float>> as_floats(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto f = as_float(e);
    if (!f) return std::move(f).take_error();
    out.push_back(*f);
  }
  return out;
}

Result<std::vector<std::string>> as_strings(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Unlike in as_paths, a NUL inside the text is accepted here.
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Checks only that the value is an array; the items are copied whatever their types.
Result<nlohmann::json> as_values(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  return v;
}

std::string dump_safe(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The same for ordered_json, whose members come out in insertion order instead of sorted by key.
std::string dump_safe(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// One pass over the text without building anything: the deepest nesting, and the members each
// object holds twice. The value is then parsed plainly, which is many times faster than a parse
// with a callback on every event.
class Scan : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Results go straight into the caller's Message, so what was gathered before a failed reading
  // stays there until the caller clears it.
  explicit Scan(Message& m) : m_(m) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ > frames_.size()) return true;  // inside a container dropped for depth
    Frame& object = frames_.back();
    object.key = k;
    // The first sighting is listed in keys and each later one is reported, so a key held three
    // times gives two entries.
    if (std::find(object.keys.begin(), object.keys.end(), k) != object.keys.end())
      m_.repeated.push_back({pointer(), k});
    else
      object.keys.push_back(k);
    return true;
  }
  // Malformed text makes sax_parse return false, as does an array over the limit; too_many_ tells
  // the two apart.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One container within the depth limit. For an array, next_index counts the items begun so far,
  // so the current item's index is next_index - 1.
  struct Frame {
    bool is_object = false;
    std::string key;  // the member being read
    size_t next_index = 0;
    std::vector<std::string> keys;  // objects hold few members: a list is faster than a set
  };

  // False (the reading stops) once an array holds more items than a line may carry.
  bool value() {
    // The depth test leaves out whatever lies inside a container dropped for depth. In a kept
    // array 4194304 items pass and the next one stops the reading.
    if (depth_ == frames_.size() && !frames_.empty() && !frames_.back().is_object &&
        ++frames_.back().next_index > kMaxArrayItems) {
      too_many_ = true;
      return false;
    }
    return true;
  }
  // The new container is counted as an item of its parent before its own frame is pushed.
  // Containers nested 1 to 512 deep get a frame; the 513th sets too_deep and only raises depth_,
  // so frames_ stays within the limit.
  bool open(bool is_object) {
    if (!value()) return false;
    if (depth_ >= static_cast<size_t>(kMaxDepth))
      m_.too_deep = true;
    else
      frames_.push_back(Frame{is_object, {}, 0, {}});
    ++depth_;
    return true;
  }
  // The comparison must come before depth_ is lowered: on leaving level 513 there are 512 frames,
  // and lowering first would pop the frame of level 512, which is still open.
  bool close() {
    if (depth_ == frames_.size()) frames_.pop_back();
    --depth_;
    return true;
  }
  // The pointer of the innermost object, from each enclosing container's current member.
  std::string pointer() const {
    // In {"a":[{},{"b":1,"b":2}]} the second "b" is met with three frames open: the root at key
    // "a", the array with next_index 2, and the object. The last frame is left out, which gives
    // "/a/1".
    nlohmann::json::json_pointer p;
    for (size_t i = 0; i + 1 < frames_.size(); ++i)
      p = frames_[i].is_object ? p / frames_[i].key : p / (frames_[i].next_index - 1);
    return p.to_string();
  }

  Message& m_;
  std::vector<Frame> frames_;
  // Counts every open container, while frames_ holds only those within kMaxDepth; the two differ
  // just while the reading is inside a dropped one.
  size_t depth_ = 0;

 public:
  bool too_many_ = false;
};

// The message's members with every array left out: what is read of a line past a size limit, so
// its id can still be answered.
nlohmann::json without_arrays(std::string_view text) {
  nlohmann::json::parser_callback_t keep = [](int depth, nlohmann::json::parse_event_t event,
                                              nlohmann::json&) {
    // The outermost container has depth 0, so a message that is itself an array is kept and only
    // the arrays inside it go.
    return !(event == nlohmann::json::parse_event_t::array_start && depth >= 1);
  };
  // The scan stopped at the oversized array, so the text after it is still unchecked; if
  // malformed, it gives a discarded value, not an exception.
  return nlohmann::json::parse(text, keep, false);
}

}  // namespace

Message too_long_message(std::string_view head) {
  Message m;
  m.too_large = kTooLong;
  // Each early return below leaves this object empty, and the message then has no id.
  m.value = nlohmann::json::object();
  // Only an id written first ({"id": 7, ...}, as the bridge writes it) is read.
  size_t at = head.find_first_not_of(" \t\r");
  if (at == std::string_view::npos || head[at] != '{') return m;
  at = head.find_first_not_of(" \t\r", at + 1);
  if (at == std::string_view::npos || head.substr(at, 4) != "\"id\"") return m;
  at = head.find_first_not_of(" \t\r", at + 4);
  if (at == std::string_view::npos || head[at] != ':') return m;
  at = head.find_first_not_of(" \t\r", at + 1);
  if (at == std::string_view::npos) return m;
  // In {"id": 7, "x": 1} the value runs from offset 7 to the comma at 8. A number needs a
  // delimiter within the head, so one cut off there is not taken for a shorter id. A string ends
  // at the next quote, even an escaped one; the slice then fails to parse and the id is left out.
  size_t end = head[at] == '"' ? head.find('"', at + 1) : head.find_first_of(",} \t\r", at);
  if (end == std::string_view::npos || end - at > 64) return m;
  if (head[at] == '"') ++end;
  nlohmann::json id = nlohmann::json::parse(head.substr(at, end - at), nullptr, false);
  if (id.is_number_integer() || id.is_string()) m.value["id"] = std::move(id);
  return m;
}

Message parse_message(std::string_view text) {
  if (text.size() > kMaxLineBytes) return too_long_message(text.substr(0, kTooLongHeadBytes));
  Message m;
  Scan scan(m);
  if (!nlohmann::json::sax_parse(text, &scan)) {
    if (scan.too_many_) {
      m.too_large = kTooManyItems;
      // The scan's findings cover only the text before it stopped, so they are dropped and the
      // size refusal stands alone.
      m.repeated.clear();
      m.too_deep = false;
      m.value = without_arrays(text);
      return m;
    }
    // Malformed text is reported by a discarded value, with no limit flag set.
    m.value = nlohmann::json(nlohmann::json::value_t::discarded);
    m.repeated.clear();
    m.too_deep = false;
    return m;
  }
  if (!m.too_deep) {
    m.value = nlohmann::json::parse(text, nullptr, false);
    return m;
  }
  // Too deep: drop what lies past the limit while parsing, so the rest (the id) stays usable.
  nlohmann::json::parser_callback_t keep = [](int depth, nlohmann::json::parse_event_t event,
                                              nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    // Depth counts from 0 here, so depths 0 to 511 are kept: the same 512 levels that get a frame
    // in Scan.
    return !((event == E::object_start || event == E::array_start) && depth >= kMaxDepth);
  };
  m.value = nlohmann::json::parse(text, keep, false);
  return m;
}

}  // namespace korvo::json_args
