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

// The two kinds of value a line is read from: a tree, and a value read in place.
bool is_boolean(const nlohmann::json& value) {
  return value.is_boolean();
}
bool is_boolean(const shell::JsonValue& value) {
  return value.type() == shell::JsonValue::Type::Boolean;
}
std::string string_of(const nlohmann::json& value) {
  return value.get_ref<const std::string&>();
}
std::string string_of(const shell::JsonValue& value) {
  return value.string();
}
bool boolean_of(const nlohmann::json& value) {
  return value.get<bool>();
}
bool boolean_of(const shell::JsonValue& value) {
  return value.boolean();
}

// Each reader stores the value, or returns the detail of why it was refused.
template <class Value>
Result<void> read_text(const Value& value, std::optional<std::string>& out) {
  if (!value.is_string()) return err(invalid_type(value, kString));
  out = string_of(value);
  return ok();
}

template <class Value>
Result<void> read_optional_text(const Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return ok();
  }
  return read_text(value, out);
}

template <class Value>
Result<void> read_optional_bool(const Value& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return ok();
  }
  if (!is_boolean(value)) return err(invalid_type(value, kBoolean));
  out = boolean_of(value);
  return ok();
}

/// The first four elements of an array (those a line reads) and how many it holds.
struct FirstFour {
  std::size_t size = 0;
  const nlohmann::json* tree[4] = {};
  std::optional<shell::JsonValue> in_place[4];
  const nlohmann::json& at(std::size_t i, const nlohmann::json*) const { return *tree[i]; }
  const shell::JsonValue& at(std::size_t i, const shell::JsonValue*) const { return *in_place[i]; }
};

FirstFour first_four(const nlohmann::json& array) {
  FirstFour four;
  four.size = array.size();
  for (std::size_t i = 0; i < 4 && i < four.size; ++i) four.tree[i] = &array[i];
  return four;
}

FirstFour first_four(const shell::JsonValue& array) {
  FirstFour four;
  auto elements = array.elements();
  while (auto element = elements.next()) {
    if (four.size < 4) four.in_place[four.size] = *element;
    ++four.size;
  }
  return four;
}

/// A line from its four-element array form.
template <class Value>
Result<TicketLine> from_array(const Value& array) {
  const FirstFour four = first_four(array);
  const std::size_t size = four.size;
  const auto element = [&](std::size_t i) -> const Value& {
    return four.at(i, static_cast<const Value*>(nullptr));
  };
  auto too_short = [&] {
    return err("invalid length " + std::to_string(size) +
               ", expected struct TicketLine with 4 elements");
  };
  std::optional<std::string> text;
  TicketLine line;
  if (size < 1) return too_short();
  NORVO_TRY(read_text(element(0), text));
  if (size < 2) return too_short();
  NORVO_TRY(read_optional_text(element(1), line.align));
  if (size < 3) return too_short();
  NORVO_TRY(read_optional_bool(element(2), line.bold));
  if (size < 4) return too_short();
  NORVO_TRY(read_optional_bool(element(3), line.double_height));
  // Surplus elements are only reported once the four fields were read.
  if (size > 4) {
    return err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  line.text = std::move(*text);
  return line;
}

Result<TicketLine> from_object(const nlohmann::json& object) {
  std::optional<std::string> text;
  TicketLine line;
  // nlohmann objects are sorted maps, so this visits the members in ascending byte order.
  for (const auto& [key, member] : object.get_ref<const nlohmann::json::object_t&>()) {
    if (key == "align") {
      NORVO_TRY(read_optional_text(member, line.align));
    } else if (key == "bold") {
      NORVO_TRY(read_optional_bool(member, line.bold));
    } else if (key == "double_height") {
      NORVO_TRY(read_optional_bool(member, line.double_height));
    } else if (key == "text") {
      NORVO_TRY(read_text(member, text));
    }
  }
  if (!text) return err("missing field `text`");
  line.text = std::move(*text);
  return line;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

/// The member names a line object reads; every other name is passed over.
enum class LineField { kAlign, kBold, kDoubleHeight, kText, kOther };

LineField line_field(std::string_view name) {
  if (name == "align") return LineField::kAlign;
  if (name == "bold") return LineField::kBold;
  if (name == "double_height") return LineField::kDoubleHeight;
  if (name == "text") return LineField::kText;
  return LineField::kOther;
}

/// Passes over the checked value at `text[at]`.
std::size_t value_end(std::string_view text, std::size_t at) {
  return at + shell::JsonValue::of_text(text.substr(at)).text().size();
}

/// The line object at `text[at]` (a checked text) read in one pass, strings decoded where they
/// are met; `at` ends after its closing brace. Gives what from_object gives for the same object:
/// the last member of each name counts, and the members are judged in name order once all are
/// read, so the first refused name in that order decides the detail.
Result<TicketLine> read_line_object(std::string_view text, std::size_t& at) {
  // Where the last value of each field starts, and whether it was a string or a literal read.
  constexpr std::size_t kAbsent = std::string_view::npos;
  std::size_t align_at = kAbsent, bold_at = kAbsent, double_height_at = kAbsent, text_at = kAbsent;
  std::string align, line_text, name;
  ++at;
  while (true) {
    at = skip_space(text, at);
    if (text[at] == '}') {
      ++at;
      break;
    }
    if (text[at] == ',') at = skip_space(text, at + 1);
    name.clear();
    shell::read_json_string(text, at, &name);
    at = skip_space(text, skip_space(text, at) + 1);  // the colon
    const std::size_t value_at = at;
    const bool is_string = text[at] == '"';
    switch (line_field(name)) {
      case LineField::kAlign:
        align_at = value_at;
        if (is_string) {
          align.clear();
          shell::read_json_string(text, at, &align);
          continue;
        }
        break;
      case LineField::kText:
        text_at = value_at;
        if (is_string) {
          line_text.clear();
          shell::read_json_string(text, at, &line_text);
          continue;
        }
        break;
      case LineField::kBold:
        bold_at = value_at;
        break;
      case LineField::kDoubleHeight:
        double_height_at = value_at;
        break;
      case LineField::kOther:
        if (is_string) {
          shell::read_json_string(text, at, nullptr);
          continue;
        }
        break;
    }
    at = value_end(text, at);
  }
  // Refusals, in name order; a value is looked at again only to word its detail.
  const auto value = [&](std::size_t from) { return shell::JsonValue::of_text(text.substr(from)); };
  const auto literal = [&](std::size_t from) { return text[from]; };  // n, t or f for a literal
  TicketLine line;
  if (align_at != kAbsent && literal(align_at) != 'n') {
    if (text[align_at] != '"') return err(invalid_type(value(align_at), kString));
    line.align = std::move(align);
  }
  for (auto [from, out] :
       {std::pair{bold_at, &line.bold}, {double_height_at, &line.double_height}}) {
    if (from == kAbsent || literal(from) == 'n') continue;
    if (literal(from) != 't' && literal(from) != 'f') {
      return err(invalid_type(value(from), kBoolean));
    }
    *out = literal(from) == 't';
  }
  if (text_at == kAbsent) return err("missing field `text`");
  if (text[text_at] != '"') return err(invalid_type(value(text_at), kString));
  line.text = std::move(line_text);
  return line;
}

}  // namespace

Result<printing::TicketLine> ticket_line_from_value(const shell::JsonValue& value) {
  if (value.is_object()) {
    std::size_t at = 0;
    return read_line_object(value.text(), at);
  }
  if (value.is_array()) return from_array(value);
  return err(invalid_type(value, "struct TicketLine"));
}

Result<std::vector<printing::TicketLine>> ticket_lines_from_value(const shell::JsonValue& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  // The array is walked here rather than element by element: a line object is read in the same
  // pass that finds its end.
  const std::string_view text = value.text();
  std::vector<printing::TicketLine> lines;
  std::size_t at = 1;
  while (true) {
    at = skip_space(text, at);
    if (text[at] == ']') break;
    if (text[at] == ',') at = skip_space(text, at + 1);
    Result<printing::TicketLine> line = err(std::string());
    if (text[at] == '{') {
      line = read_line_object(text, at);
    } else {
      const auto element = shell::JsonValue::of_text(text.substr(at));
      at += element.text().size();
      line = ticket_line_from_value(element);
    }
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
