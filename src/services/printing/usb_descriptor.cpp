/*
 * Checks raw USB string-descriptor replies and turns them into language ids or UTF-8 text. Both
 * parsers test the framing first, then read what follows the two-byte header as little-endian
 * 16-bit units. Only the text decoder goes on to pair surrogates, and it gives up on the first
 * unpaired one.
 */
#include "services/printing/usb_descriptor.hpp"

#include <cstdio>

#include "lib/text.hpp"
#include "services/printing/usb_error.hpp"

namespace norvo::printing::detail {
namespace {

bool well_framed(std::span<const std::uint8_t> reply) {
  // The size test comes first so that reply[0] exists. A 6-byte reply must start with 6, so a
  // cut-off reply fails.
  return reply.size() >= 2 && reply.size() % 2 == 0 && reply[0] == reply.size();
}

Error malformed() {
  return err(std::string(usb_error_text(UsbError::kMalformedDescriptor)));
}

std::vector<std::uint16_t> units_after_header(std::span<const std::uint8_t> reply) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 2; i + 1 < reply.size(); i += 2) {
    units.push_back(static_cast<std::uint16_t>(reply[i] | (reply[i + 1] << 8)));
  }
  return units;
}

}  // namespace

Result<std::vector<std::uint16_t>> parse_language_list(std::span<const std::uint8_t> reply) {
  if (!well_framed(reply)) return malformed();
  return units_after_header(reply);
}

Result<std::string> decode_string_descriptor(std::span<const std::uint8_t> reply) {
  if (!well_framed(reply)) return malformed();
  const std::vector<std::uint16_t> units = units_after_header(reply);
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (is_high_surrogate(u)) {
      if (i + 1 >= units.size() || !is_low_surrogate(units[i + 1])) {
        return err(std::string(usb_error_text(UsbError::kOther)));
      }
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i consumes the low half, which
      // the next round would otherwise reject as unpaired.
      append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (is_low_surrogate(u)) {
      return err(std::string(usb_error_text(UsbError::kOther)));
    } else {
      append_utf8(text, u);
    }
  }
  return text;
}

std::string hex4(std::uint16_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id));
  return buf;
}

}  // namespace norvo::printing::detail
