#pragma once
// Text helpers in one place: hex digits, UTF-8 sequences.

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

/// Length of the well-formed UTF-8 sequence starting at `text[i]` (1 for ASCII), or 0 when the
/// bytes there are not one (overlong, surrogate, above U+10FFFF, cut short, stray continuation).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

/// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace norvo
