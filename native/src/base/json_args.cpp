#include "base/json_args.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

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

std::string invalid_value(const nlohmann::json& value, const std::string& expected) {
  return "invalid value: " + describe_found(value) + ", expected " + expected;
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
      return "string " +
             json(v.get<std::string>()).dump(-1, ' ', false, json::error_handler_t::replace);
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

std::string invalid_type(const nlohmann::json& value, const std::string& expected) {
  return "invalid type: " + describe_found(value) + ", expected " + expected;
}

Result<std::string> as_string(const nlohmann::json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<uint64_t> as_count(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return err(invalid_value(v, "usize"));
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  return err(invalid_type(v, "usize"));
}

Result<float> as_float(const nlohmann::json& v) {
  if (!v.is_number()) return err(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Result<std::vector<uint8_t>> as_bytes(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned() || e.is_number_integer()) {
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
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<nlohmann::json> as_values(const nlohmann::json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  return v;
}

std::string dump_safe(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_safe(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Message parse_message(std::string_view text) {
  using Pointer = nlohmann::json::json_pointer;
  Message m;
  // One frame per open container, indexed by depth; the depth each event carries resynchronises
  // the stack, so containers dropped for depth leave no stale frames.
  struct Frame {
    Pointer path;
    bool is_object = false;
    std::string key;  // the member being read
    size_t next_index = 0;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxDepth) {
      m.too_deep = true;
      return false;
    }
    const auto d = static_cast<size_t>(depth);
    if (frames.size() > d) frames.resize(d);
    const bool in_parent = d >= 1 && frames.size() == d;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        if (in_parent) {
          Frame& parent = frames[d - 1];
          f.path = parent.is_object ? parent.path / parent.key : parent.path / parent.next_index++;
        }
        f.is_object = event == E::object_start;
        if (frames.size() == d) frames.push_back(std::move(f));
        break;
      }
      case E::key:
        if (in_parent && parsed.is_string()) {
          Frame& object = frames[d - 1];
          object.key = parsed.get<std::string>();
          if (!object.keys.insert(object.key).second)
            m.repeated.push_back({object.path.to_string(), object.key});
        }
        break;
      case E::value:
        if (in_parent && !frames[d - 1].is_object) ++frames[d - 1].next_index;
        break;
      default:
        break;
    }
    return true;
  };
  m.value = nlohmann::json::parse(text, keep, false);
  return m;
}

}  // namespace korvo::json_args
