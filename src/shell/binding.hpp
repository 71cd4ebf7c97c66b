#pragma once
// Binding of one named argument of a call from the call's payload to a typed value. The program
// commands and the built-in commands bind their arguments with it, so both read a payload the
// same way and word a failure the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "shell/types.hpp"

namespace norvo::shell {

/// The payload of a call: a JSON value, or the raw bytes of a bytes call.
using Payload = decltype(InvokeCall::payload);

/// The argument kinds. Each has the bound Value type, whether it may be absent, and the check of a
/// present JSON value, which returns the bound value or the JSON reader's detail text.
namespace kind {

struct Text {
  using Value = std::string;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

struct U16 {
  using Value = std::uint16_t;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

struct U32 {
  using Value = std::uint32_t;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

/// Any JSON number (integer or floating point), as a double.
struct Number {
  using Value = double;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

struct ByteList {
  using Value = std::vector<std::uint8_t>;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

struct TextList {
  using Value = std::vector<std::string>;
  static constexpr bool optional = false;
  static Result<Value> from_json(const nlohmann::json& value);
};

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
};

}  // namespace kind

/// "invalid args `KEY` for command `COMMAND`: " + detail
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

/// The member `key` of the payload: nullptr when absent or when the payload is not an object.
/// Sets `bytes` when the payload is raw bytes.
const nlohmann::json* find_member(const Payload& payload, std::string_view key, bool& bytes);

/// One named argument of a command, of kind K.
template <class K>
struct Arg {
  std::string_view key;

  /// The bound value, or the whole failure text of the binding ("invalid args ...").
  Result<typename K::Value> bind(const Payload& payload, std::string_view command) const {
    bool bytes = false;
    const nlohmann::json* member = find_member(payload, key, bytes);
    if (bytes) {
      return err(invalid_args(key, command,
                              "command " + std::string(command) + " expected a value for key " +
                                  std::string(key) + " but the IPC call used a bytes payload"));
    }
    if (member == nullptr || (K::optional && member->is_null())) {
      if constexpr (K::optional) {
        return typename K::Value{};
      } else {
        return err(invalid_args(
            key, command,
            "command " + std::string(command) + " missing required key " + std::string(key)));
      }
    }
    auto bound = K::from_json(*member);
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
inline Arg<kind::Optional<kind::U32>> optional_u32(std::string_view key) {
  return {key};
}
inline Arg<kind::ByteList> byte_list(std::string_view key) {
  return {key};
}

}  // namespace norvo::shell
