// Reads receipt lines from arbitrary JSON and encodes whatever binds, as UTF-8 and in every code
// table; the raw input's bytes also go through every table as a text, valid UTF-8 or not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/ticket_line_json.hpp"
#include "services/printing/code_page.hpp"
#include "services/printing/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : norvo::printing::code_page_names()) {
    std::vector<std::uint8_t> out;
    norvo::printing::append_in_code_page(out, text, *norvo::printing::code_page_named(name));
    if (out.size() > size) __builtin_trap();  // a table never lengthens a text
  }
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  auto lines = norvo::commands::ticket_lines_from_json(json);
  if (!lines) {
    if (lines.error().empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  const auto plain = norvo::printing::build_escpos_bytes(*lines);
  if (plain.empty()) __builtin_trap();  // a job always starts with ESC @
  for (std::string_view name : norvo::printing::code_page_names()) {
    const auto page = *norvo::printing::code_page_named(name);
    const auto bytes = norvo::printing::build_escpos_bytes(*lines, page);
    const auto selection = norvo::printing::code_page_selection(page);
    if (bytes.size() > plain.size() + selection.size()) __builtin_trap();
  }
  return 0;
}
