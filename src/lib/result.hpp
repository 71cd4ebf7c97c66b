#pragma once
// Result<T>: a value or an error text. Failures below the command dispatcher travel as values.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvo {

/// The error side of a Result: one human-readable text.
struct Error {
  std::string message;
};

/// Makes an Error that converts to any Result<T>.
inline Error err(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(implicit)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.message; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

/// Success of a Result<void>.
inline Result<void> ok() {
  return {};
}

/// Evaluates `expr` (any Result) and returns its error from the calling function when it failed.
#define NORVO_TRY(expr)                                           \
  do {                                                            \
    if (auto r_ = (expr); !r_) return std::move(r_).take_error(); \
  } while (0)

}  // namespace norvo
