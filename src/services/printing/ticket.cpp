#include "services/printing/ticket.hpp"

#include <cstddef>
#include <initializer_list>

namespace norvo::printing {
namespace {

constexpr std::size_t kPreambleSize = 2;
constexpr std::size_t kClosingSize = 15;
constexpr std::size_t kLineOverhead = 10;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint8_t alignment_code(const std::optional<std::string>& align) {
  if (!align) return 0x00;
  if (*align == "center") return 0x01;
  if (*align == "right") return 0x02;
  return 0x00;
}

}  // namespace

Bytes build_escpos_bytes(const std::vector<TicketLine>& lines) {
  std::size_t size = kPreambleSize + kClosingSize;
  for (const TicketLine& line : lines) size += kLineOverhead + line.text.size();

  Bytes out;
  out.reserve(size);
  append(out, {0x1B, 0x40});
  for (const TicketLine& line : lines) {
    append(out, {0x1B, 0x61, alignment_code(line.align)});
    append(out, {0x1B, 0x45, static_cast<std::uint8_t>(line.bold.value_or(false) ? 0x01 : 0x00)});
    append(out, {0x1D, 0x21,
                 static_cast<std::uint8_t>(line.double_height.value_or(false) ? 0x10 : 0x00)});
    out.insert(out.end(), line.text.begin(), line.text.end());
    out.push_back(0x0A);
  }
  append(out, {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61, 0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56,
               0x00});
  return out;
}

}  // namespace norvo::printing
