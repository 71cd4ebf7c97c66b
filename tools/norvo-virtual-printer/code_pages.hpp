#pragma once
// Character code tables of thermal receipt printers: which character each byte prints.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace norvo::virtual_printer {

/// The 256 characters of one code table, each as UTF-8 (bytes below 0x20 are commands and are
/// not looked up here).
struct CodeTable {
  const char* name;  // e.g. "PC437"
  std::array<std::string, 256> chars;
};

/// The table selected by `ESC t n`, or nullopt for a number this printer has no table for.
/// Tables are decoded once with iconv from the system's character set converters.
const CodeTable* code_table(int n);

/// The factory default table, PC437.
const CodeTable& default_code_table();

/// The character an international character set (`ESC R n`) prints for an ASCII byte, or
/// nullopt when that set leaves the byte as ASCII (or n is not a known set).
std::optional<std::string> international_char(int set, std::uint8_t byte);

}  // namespace norvo::virtual_printer
