/*
 * Words the messages for JSON values that do not fit an argument. describe_found names the value
 * that arrived, and invalid_type and invalid_value put it before the expectation: true where a
 * string is needed gives "invalid type: boolean `true`, expected a string".
 */
#include "commands/json_describe.hpp"

#include <charconv>
#include <cstdio>

#include "lib/step_log.hpp"

namespace norvo::commands {

std::string format_float(double value) {
  // Fixed notation of a double needs at most about 330 characters, for the tiniest magnitudes, so
  // 400 is enough.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
  // Keeps whole floats distinct from integers: 3.0 is written as "3" and becomes "3.0". The letter
  // n leaves inf and nan untouched.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string describe_found(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Kept apart from the signed case so that values above the int64 maximum print correctly.
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case T::string: return "string " + norvo::quoted(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: return "null";
  }
  return "null";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: " + describe_found(value) + ", expected " + std::string(expected);
}

}  // namespace norvo::commands
