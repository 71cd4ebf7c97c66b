/*
 * Runs a whole job through an Interpreter built for that call, so no setting, held command or open
 * line outlives it, and renders byte runs and transcripts as text.
 */
#include "escpos_document.hpp"

#include "interpreter.hpp"

namespace norvo::virtual_printer {
namespace {
constexpr std::size_t kMarkerBytesShown = 8;
}  // namespace

std::string marker_label(std::span<const std::uint8_t> bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s = "[";
  // Runs of up to 10 bytes are shown whole; 12 bytes give the first 8 and " ... +4 bytes", so a
  // shortened label leaves out at least 3.
  const std::size_t shown = bytes.size() > kMarkerBytesShown + 2 ? kMarkerBytesShown : bytes.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  if (shown < bytes.size()) s += " ... +" + std::to_string(bytes.size() - shown) + " bytes";
  s += ']';
  return s;
}

Document interpret_escpos(std::span<const std::uint8_t> job, int width_dots,
                          TextEncoding encoding) {
  return interpret_escpos(job, PrinterSettings{.width_dots = width_dots, .encoding = encoding});
}

Document interpret_escpos(std::span<const std::uint8_t> job, const PrinterSettings& settings) {
  return detail::Interpreter(settings).print(job, detail::JobEnd::Flush);
}

std::string transcript_text(const Document& doc) {
  std::string out;
  for (const std::string& line : doc.transcript) out += line + "\n";
  return out;
}

}  // namespace norvo::virtual_printer
