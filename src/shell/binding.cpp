/*
 * Checks JSON values against the argument kinds and converts them to C++ values, or returns the
 * text that says what was wrong. Each kind has two readers, one for a parsed tree and one for the
 * payload's text in place, and the two must accept the same values and word failures alike. The
 * unsigned kinds and byte lists share one template per reader, so the range rules sit in two
 * places that have to change together.
 */
#include "shell/binding.hpp"

#include <limits>

#include "shell/json_describe.hpp"

namespace norvo::shell {
namespace {

// Integers only as written without fraction or exponent; negatives are out of range.
template <class T>
Result<T> unsigned_from_json(const nlohmann::json& value, std::string_view expected) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  // Tested first because nlohmann's is_number_integer is also true for unsigned values. Read as
  // int64, a number above that type's maximum would come out negative. For u16, 65535 passes and
  // 65536 is an invalid value.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max) return err(invalid_value(value, expected));
    return static_cast<T>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into a huge positive number.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return err(invalid_value(value, expected));
    return static_cast<T>(n);
  }
  // Fractional notation ends here: 1.0 is a wrong type, not a wrong value, just like a string or
  // null.
  return err(invalid_type(value, expected));
}

// The same rule for a number read in place.
template <class T>
Result<T> unsigned_from_value(const JsonValue& value, std::string_view expected) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  // Settles the type before number() is called, so the code below deals with numbers only.
  if (value.type() != JsonValue::Type::Number) return err(invalid_type(value, expected));
  const JsonNumber n = value.number();
  if (n.type == JsonNumber::Type::Unsigned) {
    if (n.u > max) return err(invalid_value(value, expected));
    return static_cast<T>(n.u);
  }
  // Same split as in the tree reader: -1 is an invalid value, while a float such as 1.0 falls
  // through to the invalid type below.
  if (n.type == JsonNumber::Type::Integer) {
    if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max)
      return err(invalid_value(value, expected));
    return static_cast<T>(n.i);
  }
  return err(invalid_type(value, expected));
}

}  // namespace

namespace kind {

Result<Text::Value> Text::from_json(const nlohmann::json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<U16::Value> U16::from_json(const nlohmann::json& value) {
  return unsigned_from_json<std::uint16_t>(value, "u16");
}

Result<U32::Value> U32::from_json(const nlohmann::json& value) {
  return unsigned_from_json<std::uint32_t>(value, "u32");
}

Result<Number::Value> Number::from_json(const nlohmann::json& value) {
  if (!value.is_number()) return err(invalid_type(value, "a number"));
  // Integers above 2^53 may be rounded, as a double cannot hold them all exactly.
  return value.get<double>();
}

Result<ByteList::Value> ByteList::from_json(const nlohmann::json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  Value bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    auto byte = unsigned_from_json<std::uint8_t>(element, "u8");
    // The first bad element fails the whole list, and the message describes that element: [1, 300]
    // reports 300 as an invalid value for u8.
    if (!byte) return std::move(byte).take_error();
    bytes.push_back(*byte);
  }
  return bytes;
}

Result<TextList::Value> TextList::from_json(const nlohmann::json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  Value texts;
  texts.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return err(invalid_type(element, "a string"));
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Result<Text::Value> Text::from_value(const JsonValue& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.string();
}

Result<U16::Value> U16::from_value(const JsonValue& value) {
  return unsigned_from_value<std::uint16_t>(value, "u16");
}

Result<U32::Value> U32::from_value(const JsonValue& value) {
  return unsigned_from_value<std::uint32_t>(value, "u32");
}

Result<Number::Value> Number::from_value(const JsonValue& value) {
  if (value.type() != JsonValue::Type::Number) return err(invalid_type(value, "a number"));
  const JsonNumber n = value.number();
  // The type tells which member holds the number, so each case reads only its own; floats leave
  // the switch and return n.f.
  switch (n.type) {
    case JsonNumber::Type::Unsigned:
      return static_cast<double>(n.u);
    case JsonNumber::Type::Integer:
      return static_cast<double>(n.i);
    case JsonNumber::Type::Float:
      break;
  }
  return n.f;
}

Result<ByteList::Value> ByteList::from_value(const JsonValue& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  Value bytes;
  // At least two bytes of text per element ("0,"): enough room, never more than half the text.
  bytes.reserve(value.text().size() / 2);
  auto elements = value.elements();
  // The loop ends when next() returns nothing, so an empty array gives an empty list.
  while (auto element = elements.next()) {
    auto byte = unsigned_from_value<std::uint8_t>(*element, "u8");
    if (!byte) return std::move(byte).take_error();
    bytes.push_back(*byte);
  }
  return bytes;
}

Result<TextList::Value> TextList::from_value(const JsonValue& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  // Nothing is reserved here, unlike in the tree reader, which knows its element count.
  Value texts;
  auto elements = value.elements();
  while (auto element = elements.next()) {
    if (!element->is_string()) return err(invalid_type(*element, "a string"));
    texts.push_back(element->string());
  }
  return texts;
}

}  // namespace kind

// Key "port" and command "print" give "invalid args `port` for command `print`: " followed by the
// detail. The arguments are only read, and the result owns its text.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return text;
}

}  // namespace norvo::shell
