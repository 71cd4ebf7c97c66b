#pragma once
// The bridge's JSON reader: the same values and the same refusals as nlohmann::json::parse, read
// in one pass without recursion and without a token buffer; and the same check building nothing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/text.hpp"

namespace norvo::shell {

/// Reads one JSON text (RFC 8259, strict: no comments, nothing after the value but whitespace,
/// an optional leading byte-order mark; as in nlohmann, a NUL byte after the value ends the text
/// and what follows it is not read) into the value nlohmann::json::parse(text) gives, with
/// the same number types, or fails on exactly the texts it refuses. Also fails when arrays and
/// objects nest deeper than `max_depth`. Nesting costs heap, never stack.
Result<nlohmann::json> read_json(std::string_view text,
                                 std::size_t max_depth = static_cast<std::size_t>(-1));

/// Accepts exactly the texts read_json(text, max_depth) reads, without building anything: its
/// memory grows with the nesting only (one byte per level), never with the size of the text.
Result<void> check_json(std::string_view text,
                        std::size_t max_depth = static_cast<std::size_t>(-1));

/// A JSON number typed as read_json types it: an integer that fits 64 bits is unsigned unless
/// negative, anything else the nearest double.
struct JsonNumber {
  enum class Type { Unsigned, Integer, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

/// Decodes the JSON string whose quote is at `text[at]` into `out` (when given) and moves `at`
/// past its closing quote; false, `at` unchanged, when no well-formed string starts there.
bool read_json_string(std::string_view text, std::size_t& at, std::string* out);

/// Reads the JSON number at `text[at]` and moves `at` past it; false, `at` unchanged, when no
/// number read_json accepts starts there.
bool read_json_number(std::string_view text, std::size_t& at, JsonNumber& out);

using norvo::utf8_sequence_length;  // lib/text.hpp

/// Index of the first byte at or after `i` that a JSON string cannot hold as it stands (a quote, a
/// backslash, a control character) or that is not ASCII; text.size() when there is none. Inline:
/// every string of a message passes here, most of them a few bytes long.
inline std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the lowest flagged byte of each test below is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    for (; size - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((w - kOnes * 0x20) & ~w) | w;
      if (found & kHigh) return i + static_cast<std::size_t>(std::countr_zero(found & kHigh) / 8);
    }
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace norvo::shell
