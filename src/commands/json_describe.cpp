#include "commands/json_describe.hpp"

#include <charconv>
#include <cstdio>

namespace norvo::commands {

std::string format_float(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case T::string: return "string " + quote_debug(value.get_ref<const std::string&>());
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
