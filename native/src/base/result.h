// A value or one error string: the only way failures travel between modules and out of a command.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace korvo {

struct Error {
  std::string message;
};

inline Error err(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a body return anything its value type is made from (a plain json for an ordered one).
  template <class U>
  requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>)
      Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

// What every IPC command answers: a JSON value or one error string. Ordered, because some
// replies have a fixed member order.
// A large value may come as its JSON text instead, written byte for byte as the reply's
// serialisation would write the value (json_args::dump_safe), so that it is never built as a
// tree and serialised a second time; value() is then null and text() holds it.
class [[nodiscard]] CmdResult : public Result<nlohmann::ordered_json> {
 public:
  using Result::Result;

  static CmdResult from_text(std::string json_text) {
    CmdResult r{nlohmann::ordered_json()};
    r.text_ = std::move(json_text);
    return r;
  }
  // The value's JSON text when it came as text, else null.
  const std::string* text() const { return text_ ? &*text_ : nullptr; }
  // The text handed over (to the reply that wraps it where it lies), leaving none.
  std::optional<std::string> take_text() { return std::exchange(text_, std::nullopt); }

 private:
  std::optional<std::string> text_;
};

}  // namespace korvo
