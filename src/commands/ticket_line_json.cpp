#include "commands/ticket_line_json.hpp"

#include <optional>
#include <string>
#include <utility>

#include "shell/json_describe.hpp"

namespace norvo::commands {
namespace {

using printing::TicketLine;
using shell::invalid_type;

constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";

// Each reader returns the detail of a refused value, or nothing when the value was stored.
std::optional<std::string> read_text(const nlohmann::json& value, std::optional<std::string>& out) {
  if (!value.is_string()) return invalid_type(value, kString);
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::string> read_optional_text(const nlohmann::json& value,
                                              std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  return read_text(value, out);
}

std::optional<std::string> read_optional_bool(const nlohmann::json& value,
                                              std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_boolean()) return invalid_type(value, kBoolean);
  out = value.get<bool>();
  return std::nullopt;
}

Result<TicketLine> from_object(const nlohmann::json& object) {
  std::optional<std::string> text;
  TicketLine line;
  // nlohmann objects are sorted maps, so this visits the members in ascending byte order.
  for (const auto& [key, member] : object.get_ref<const nlohmann::json::object_t&>()) {
    std::optional<std::string> failure;
    if (key == "align") {
      failure = read_optional_text(member, line.align);
    } else if (key == "bold") {
      failure = read_optional_bool(member, line.bold);
    } else if (key == "double_height") {
      failure = read_optional_bool(member, line.double_height);
    } else if (key == "text") {
      failure = read_text(member, text);
    }
    if (failure) return err(std::move(*failure));
  }
  if (!text) return err("missing field `text`");
  line.text = std::move(*text);
  return line;
}

Result<TicketLine> from_array(const nlohmann::json& array) {
  const std::size_t size = array.size();
  auto too_short = [&] {
    return err("invalid length " + std::to_string(size) +
               ", expected struct TicketLine with 4 elements");
  };
  std::optional<std::string> text;
  TicketLine line;
  std::optional<std::string> failure;
  if (size < 1) return too_short();
  if ((failure = read_text(array[0], text))) return err(std::move(*failure));
  if (size < 2) return too_short();
  if ((failure = read_optional_text(array[1], line.align))) return err(std::move(*failure));
  if (size < 3) return too_short();
  if ((failure = read_optional_bool(array[2], line.bold))) return err(std::move(*failure));
  if (size < 4) return too_short();
  if ((failure = read_optional_bool(array[3], line.double_height))) {
    return err(std::move(*failure));
  }
  // Surplus elements are only reported once the four fields were read.
  if (size > 4) {
    return err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  line.text = std::move(*text);
  return line;
}

// The same readers over values read in place.
std::optional<std::string> read_text(const shell::JsonValue& value,
                                     std::optional<std::string>& out) {
  if (!value.is_string()) return invalid_type(value, kString);
  out = value.string();
  return std::nullopt;
}

std::optional<std::string> read_optional_text(const shell::JsonValue& value,
                                              std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  return read_text(value, out);
}

std::optional<std::string> read_optional_bool(const shell::JsonValue& value,
                                              std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (value.type() != shell::JsonValue::Type::Boolean) return invalid_type(value, kBoolean);
  out = value.boolean();
  return std::nullopt;
}

Result<TicketLine> from_object(const shell::JsonValue& object) {
  // The tree visits members in ascending byte order, the last of a repeated name winning: the
  // known names in that order, each found as the last of its name, are the same visit.
  std::optional<shell::JsonValue> align, bold, double_height, text_value;
  auto members = object.members();
  while (auto m = members.next()) {
    if (m->named("align")) {
      align = m->value;
    } else if (m->named("bold")) {
      bold = m->value;
    } else if (m->named("double_height")) {
      double_height = m->value;
    } else if (m->named("text")) {
      text_value = m->value;
    }
  }
  std::optional<std::string> text;
  TicketLine line;
  std::optional<std::string> failure;
  if (align && (failure = read_optional_text(*align, line.align))) return err(std::move(*failure));
  if (bold && (failure = read_optional_bool(*bold, line.bold))) return err(std::move(*failure));
  if (double_height && (failure = read_optional_bool(*double_height, line.double_height))) {
    return err(std::move(*failure));
  }
  if (text_value && (failure = read_text(*text_value, text))) return err(std::move(*failure));
  if (!text) return err("missing field `text`");
  line.text = std::move(*text);
  return line;
}

Result<TicketLine> from_array(const shell::JsonValue& array) {
  auto elements = array.elements();
  std::optional<shell::JsonValue> at[4];
  std::size_t size = 0;
  while (auto element = elements.next()) {
    if (size < 4) at[size] = *element;
    ++size;
  }
  auto too_short = [&] {
    return err("invalid length " + std::to_string(size) +
               ", expected struct TicketLine with 4 elements");
  };
  std::optional<std::string> text;
  TicketLine line;
  std::optional<std::string> failure;
  if (size < 1) return too_short();
  if ((failure = read_text(*at[0], text))) return err(std::move(*failure));
  if (size < 2) return too_short();
  if ((failure = read_optional_text(*at[1], line.align))) return err(std::move(*failure));
  if (size < 3) return too_short();
  if ((failure = read_optional_bool(*at[2], line.bold))) return err(std::move(*failure));
  if (size < 4) return too_short();
  if ((failure = read_optional_bool(*at[3], line.double_height))) {
    return err(std::move(*failure));
  }
  if (size > 4) {
    return err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  line.text = std::move(*text);
  return line;
}

}  // namespace

Result<printing::TicketLine> ticket_line_from_value(const shell::JsonValue& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return err(invalid_type(value, "struct TicketLine"));
}

Result<std::vector<printing::TicketLine>> ticket_lines_from_value(const shell::JsonValue& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<printing::TicketLine> lines;
  auto elements = value.elements();
  while (auto element = elements.next()) {
    Result<printing::TicketLine> line = ticket_line_from_value(*element);
    if (!line) return std::move(line).take_error();
    lines.push_back(std::move(line).value());
  }
  return lines;
}

Result<printing::TicketLine> ticket_line_from_json(const nlohmann::json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return err(invalid_type(value, "struct TicketLine"));
}

Result<std::vector<printing::TicketLine>> ticket_lines_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<printing::TicketLine> lines;
  lines.reserve(value.size());
  for (const nlohmann::json& element : value) {
    Result<printing::TicketLine> line = ticket_line_from_json(element);
    if (!line) return std::move(line).take_error();
    lines.push_back(std::move(line).value());
  }
  return lines;
}

}  // namespace norvo::commands
