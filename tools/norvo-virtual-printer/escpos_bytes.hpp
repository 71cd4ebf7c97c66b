#pragma once
// Byte-level helpers of the ESC/POS interpreter: control bytes, little-endian parameters, UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace norvo::virtual_printer::detail {

inline constexpr std::uint8_t kHt = 0x09, kLf = 0x0A, kCr = 0x0D, kEsc = 0x1B, kGs = 0x1D,
                              kFs = 0x1C, kDle = 0x10;

/// The little-endian 16-bit parameter at b[i], b[i + 1].
inline std::size_t u16_at(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::size_t>(b[i]) | (static_cast<std::size_t>(b[i + 1]) << 8);
}

/// Decodes one UTF-8 code point at b[0]; invalid sequences yield U+FFFD and consume one byte.
std::pair<std::string, std::size_t> decode_utf8(std::span<const std::uint8_t> b);

/// True when `b` starts a UTF-8 sequence that its bytes end inside (more may follow).
bool utf8_sequence_cut(std::span<const std::uint8_t> b);

/// Bytes of a symbol's data as the transcript shows them: printable ASCII and valid UTF-8 as
/// they are, anything else as \xNN.
std::string printable(const std::string& data);

}  // namespace norvo::virtual_printer::detail
