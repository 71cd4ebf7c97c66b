#pragma once
// Binding of one named argument of a call from the call's payload to a typed value. The program
// commands and the built-in commands bind their arguments with it, so both read a payload the
// same way and word a failure the same way. Arguments are read from the payload's text; no tree
// is built for a kind that reads a JsonValue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "shell/types.hpp"

namespace norvo::shell {

/// The argument kinds. Each has the bound Value type, whether it may be absent, and the check of a
/// present JSON value, which returns the bound value or the JSON reader's detail text: from_value
/// reads the value in the payload's text; from_json reads it as a tree. A kind needs one of them
/// (a kind with from_json alone gets the tree of its own argument); both give the same answers.
namespace kind {

/// True for a kind that reads the payload's text in place.
template <class K>
concept ReadsText = requires(const JsonValue& v) {
  K::from_value(v);
};

struct Text {
  using Value = std::string;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

struct U16 {
  using Value = std::uint16_t;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

struct U32 {
  using Value = std::uint32_t;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

/// Any JSON number (integer or floating point), as a double.
struct Number {
  using Value = double;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

/// An array of integers 0 to 255, read straight into bytes.
struct ByteList {
  using Value = std::vector<std::uint8_t>;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

struct TextList {
  using Value = std::vector<std::string>;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
  static Result<Value> from_value(const JsonValue& value);
};

/// Reads a present value with K's text reader when it has one, else from the value's tree.
template <class K>
Result<typename K::Value> read_value(const JsonValue& value) {
  if constexpr (ReadsText<K>) {
    return K::from_value(value);
  } else {
    return K::from_json(value.tree());
  }
}

/// Absent or null binds as nullopt; anything else must pass the inner kind.
template <class Inner>
struct Optional {
  using Value = std::optional<typename Inner::Value>;
  static constexpr bool optional = true;
  static Result<Value> from_json(const nlohmann::json& value) {
    auto inner = Inner::from_json(value);
    if (!inner) return std::move(inner).take_error();
    return Value(std::move(inner).value());
  }
  static Result<Value> from_value(const JsonValue& value) {
    auto inner = read_value<Inner>(value);
    if (!inner) return std::move(inner).take_error();
    return Value(std::move(inner).value());
  }
};

}  // namespace kind

/// "invalid args `KEY` for command `COMMAND`: " + detail
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

/// One named argument of a command, of kind K.
template <class K>
struct Arg {
  std::string_view key;

  /// The bound value, or the whole failure text of the binding ("invalid args ...").
  Result<typename K::Value> bind(const Payload& payload, std::string_view command) const {
    if (payload.is_bytes()) {
      return err(invalid_args(key, command,
                              "command " + std::string(command) + " expected a value for key " +
                                  std::string(key) + " but the IPC call used a bytes payload"));
    }
    const std::optional<JsonValue> member = payload.member(key);
    if (!member || (K::optional && member->is_null())) {
      if constexpr (K::optional) {
        return typename K::Value{};
      } else {
        return err(invalid_args(
            key, command,
            "command " + std::string(command) + " missing required key " + std::string(key)));
      }
    }
    auto bound = kind::read_value<K>(*member);
    if (!bound) return err(invalid_args(key, command, bound.error()));
    return std::move(bound).value();
  }
};

inline Arg<kind::Text> text(std::string_view key) {
  return {key};
}
inline Arg<kind::Optional<kind::Text>> optional_text(std::string_view key) {
  return {key};
}
inline Arg<kind::TextList> text_list(std::string_view key) {
  return {key};
}
inline Arg<kind::Number> number(std::string_view key) {
  return {key};
}
inline Arg<kind::U16> u16(std::string_view key) {
  return {key};
}
inline Arg<kind::Optional<kind::U16>> optional_u16(std::string_view key) {
  return {key};
}
inline Arg<kind::U32> u32(std::string_view key) {
  return {key};
}
inline Arg<kind::Optional<kind::U32>> optional_u32(std::string_view key) {
  return {key};
}
inline Arg<kind::ByteList> byte_list(std::string_view key) {
  return {key};
}

}  // namespace norvo::shell
