/*
 * Turns a JSON value into the short phrase an error message shows for it, and wraps that phrase
 * into the "invalid type" and "invalid value" sentences. There is one path for nlohmann trees and
 * one for JsonValue; their wording has to stay the same, so a change to one belongs in the other
 * too. Both send floating point numbers through format_float, which rearranges the digits of the
 * scientific form into positional notation.
 */
#include "shell/json_describe.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "lib/step_log.hpp"

namespace norvo::shell {

std::string format_float(double value) {
  // NaN and infinities leave here because their text has no 'e', which the parsing below relies
  // on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; the fixed form of to_chars
  // would print the exact binary value of large numbers (1e23 as 99999999999999991611392).
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return std::to_string(value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string text;
  if (sci.front() == '-') {
    text += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  // Without the point only significant digits remain: 9.1e+03 gives "91" with exponent 3.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus but no plus; with the plus left in, the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 1.5e-03 has digits "15" and exponent -3, so two zeros follow the point: 0.0015.
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else if (exponent + 1 >= count) {
    // No digit falls after the point: "91" with exponent 3 gets 3 + 1 - 2 = 2 zeros, giving
    // 9100.0; zero itself comes out as 0.0.
    text += digits;
    text.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    text += ".0";
  } else {
    // The point falls inside the digits: "1234" with exponent 1 splits into 12.34.
    text.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    text += '.';
    text.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return text;
}

std::string describe_found(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_unsigned:
      // Read as unsigned, since values above the int64 maximum would otherwise print as negative.
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case T::string:
      return "string " + norvo::quoted(value.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      return "null";
  }
  return "null";
}

std::string describe_found(const JsonValue& value) {
  using T = JsonValue::Type;
  switch (value.type()) {
    case T::Null:
      return "null";
    case T::Boolean:
      return std::string("boolean `") + (value.boolean() ? "true" : "false") + "`";
    case T::Number: {
      const JsonNumber n = value.number();
      switch (n.type) {
        case JsonNumber::Type::Unsigned:
          return "integer `" + std::to_string(n.u) + "`";
        case JsonNumber::Type::Integer:
          return "integer `" + std::to_string(n.i) + "`";
        // Leaves only the inner switch; the return below it words the float.
        case JsonNumber::Type::Float:
          break;
      }
      return "floating point `" + format_float(n.f) + "`";
    }
    case T::String:
      return "string " + norvo::quoted(value.string());
    case T::Array:
      return "sequence";
    case T::Object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const JsonValue& value, std::string_view expected) {
  return "invalid value: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: " + describe_found(value) + ", expected " + std::string(expected);
}

}  // namespace norvo::shell
