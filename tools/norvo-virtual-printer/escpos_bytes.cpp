/*
 * Decodes job bytes one character at a time and tells a damaged UTF-8 sequence from one whose
 * remaining bytes may still arrive.
 */
#include "escpos_bytes.hpp"

#include <cstdio>

#include "lib/text.hpp"

namespace norvo::virtual_printer::detail {

std::pair<std::string, std::size_t> decode_utf8(std::span<const std::uint8_t> b) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  const std::size_t n = utf8_sequence_length(text, 0);
  if (n == 0) return {kReplacement, 1};
  return {std::string(text.substr(0, n)), n};
}

std::string printable(const std::string& data) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::span<const std::uint8_t> b(p, data.size());
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] >= 0x20 && b[i] < 0x7F) {
      out += static_cast<char>(b[i++]);
      continue;
    }
    auto [ch, n] = decode_utf8(b.subspan(i));
    // A control byte such as 0A is valid UTF-8 too, so the 0x80 test is what sends it to the \x0A
    // form below.
    if (b[i] >= 0x80 && ch != "\xEF\xBF\xBD") {
      out += ch;
      i += n;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b[i++]);
    out += hex;
  }
  return out;
}

// Needs at least one byte. E2 82 announces three bytes and has two, so it is cut; E2 41 is not,
// because 41 is no continuation byte.
bool utf8_sequence_cut(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[0];
  const std::size_t n = (c >= 0xC2 && c <= 0xDF)   ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 1;
  if (n <= b.size()) return false;
  for (std::size_t k = 1; k < b.size(); ++k) {
    if ((b[k] & 0xC0) != 0x80) return false;  // already invalid: nothing to wait for
  }
  return true;
}

}  // namespace norvo::virtual_printer::detail
