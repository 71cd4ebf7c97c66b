#pragma once
// Character code tables of receipt printers: selection commands and text encoding per table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace norvo::printing {

/// A code table a ticket's text can be printed in.
enum class CodePage { kPc437, kPc850, kPc858, kPc860, kPc863, kPc865, kWpc1252, kUtf8 };

/// The table named exactly `name` ("PC858", "WPC1252", "UTF-8", ...), or nullopt.
std::optional<CodePage> code_page_named(std::string_view name);

/// Every accepted name, in the order the tables are listed to the page.
std::span<const std::string_view> code_page_names();

/// The command that selects `page` on the printer: ESC t n for the single-byte tables (PC437 0,
/// PC850 2, PC860 3, PC863 4, PC865 5, WPC1252 16, PC858 19), FS ( C 02 00 30 02 for UTF-8.
std::span<const std::uint8_t> code_page_selection(CodePage page);

/// Appends the UTF-8 `text` in `page`: bytes below 0x80 unchanged, every other character as its
/// byte in the table or '?' when the table lacks it (an invalid UTF-8 byte counts as one such
/// character). UTF-8 appends the text unchanged.
void append_in_code_page(std::vector<std::uint8_t>& out, std::string_view text, CodePage page);

/// The same encoding into `out`, which has room for text.size() bytes (a table never makes a text
/// longer); returns the number of bytes written.
std::size_t write_in_code_page(std::uint8_t* out, std::string_view text, CodePage page);

}  // namespace norvo::printing
