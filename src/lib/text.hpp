#pragma once
// Text helpers in one place: hex digits, UTF-8 sequences, JSON string escapes.

#include <cstddef>
#include <string>
#include <string_view>

namespace norvo {

/// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The four hex digits at `text[at]` as a number (0 to 0xFFFF), or -1 when they are not there.
constexpr long hex4_value(std::string_view text, std::size_t at) noexcept {
  if (at > text.size() || text.size() - at < 4) return -1;
  long v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int h = hex_value(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

/// One escape of a JSON string, read from its backslash.
struct JsonEscape {
  std::size_t length = 0;  ///< bytes from the backslash; 0 when the text there is no escape
  char32_t value = 0;      ///< the character, or (for `\uXXXX`) the code unit or code point
};

constexpr bool is_high_surrogate(long unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(long unit) noexcept {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

/// The escape whose backslash is at `text[at]`: one of `\" \\ \/ \b \f \n \r \t` (length 2)
/// or `\uXXXX` (length 6, the UTF-16 code unit as written: surrogates are not joined).
constexpr JsonEscape json_escape_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || text[at] != '\\' || text.size() - at < 2) return {};
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
      return {2, static_cast<char32_t>(text[at + 1])};
    case 'b':
      return {2, U'\b'};
    case 'f':
      return {2, U'\f'};
    case 'n':
      return {2, U'\n'};
    case 'r':
      return {2, U'\r'};
    case 't':
      return {2, U'\t'};
    case 'u': {
      const long unit = hex4_value(text, at + 2);
      if (unit < 0) return {};
      return {6, static_cast<char32_t>(unit)};
    }
    default:
      return {};
  }
}

/// The escape at `text[at]` as one code point: a high surrogate followed by an escaped low one is
/// joined (length 12); a surrogate on its own is no character (length 0).
constexpr JsonEscape json_code_point_at(std::string_view text, std::size_t at) noexcept {
  const JsonEscape first = json_escape_at(text, at);
  if (first.length != 6 || !(is_high_surrogate(first.value) || is_low_surrogate(first.value))) {
    return first;
  }
  if (is_low_surrogate(first.value)) return {};
  const JsonEscape second = json_escape_at(text, at + 6);
  if (second.length != 6 || !is_low_surrogate(second.value)) return {};
  return {12, 0x10000 + ((first.value - 0xD800) << 10) + (second.value - 0xDC00)};
}

/// Length of the well-formed UTF-8 sequence starting at `text[i]` (1 for ASCII), or 0 when the
/// bytes there are not one (overlong, surrogate, above U+10FFFF, cut short, stray continuation).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

/// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace norvo
