#pragma once
// Receipt lines and the ESC/POS encoder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/printing/code_page.hpp"

namespace norvo::printing {

using Bytes = std::vector<std::uint8_t>;

/// One receipt line sent by the page.
struct TicketLine {
  std::string text;
  std::optional<std::string> align;  // only "center" and "right" have an effect
  std::optional<bool> bold;
  std::optional<bool> double_height;
  bool operator==(const TicketLine&) const = default;
};

/// The complete print job for `lines`: ESC @, per line ESC a / ESC E / GS ! / text / LF, then the
/// closing sequence and a full cut. Never fails; 17 bytes for an empty list. Without a code table
/// the text goes out as its UTF-8 bytes; with one, the table's selection follows ESC @ and every
/// text is written in that table.
Bytes build_escpos_bytes(const std::vector<TicketLine>& lines,
                         std::optional<CodePage> code_page = std::nullopt);

}  // namespace norvo::printing
