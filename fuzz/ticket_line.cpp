// Reads receipt lines from arbitrary JSON and encodes whatever binds.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "commands/ticket_line_json.hpp"
#include "services/printing/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  auto lines = norvo::commands::ticket_lines_from_json(json);
  if (!lines) {
    if (lines.error().empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  auto bytes = norvo::printing::build_escpos_bytes(*lines);
  if (bytes.empty()) __builtin_trap();  // a job always starts with ESC @
  return 0;
}
