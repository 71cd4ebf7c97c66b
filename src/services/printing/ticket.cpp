/*
 * Encodes receipt lines into one ESC/POS byte buffer. Both builders add up the size first,
 * allocate once and copy through an unchecked cursor, so the size sum must cover every byte
 * written. Each line sends all its settings again, so none carry over from the line before.
 */
#include "services/printing/ticket.hpp"

#include <cstddef>
#include <cstring>

namespace norvo::printing {
namespace {

constexpr std::uint8_t kInit[] = {0x1B, 0x40};
// Starts by repeating the commands of line_settings with zero values, so the last line's style
// does not outlast the job.
constexpr std::uint8_t kClosing[] = {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61,
                                     0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
// Nine bytes of settings plus the line feed. It must grow with line_settings, or the cursor runs
// past the buffer.
constexpr std::size_t kLineOverhead = 10;

// The comparison is exact: "Center" or "left" gives 0x00, like no value.
std::uint8_t alignment_code(const std::optional<std::string>& align) {
  if (!align) return 0x00;
  if (*align == "center") return 0x01;
  if (*align == "right") return 0x02;
  return 0x00;
}

void line_settings(const TicketLine& line, std::uint8_t (&settings)[9]) {
  const std::uint8_t values[9] = {
      0x1B, 0x61, alignment_code(line.align),
      0x1B, 0x45, static_cast<std::uint8_t>(line.bold.value_or(false) ? 0x01 : 0x00),
      0x1D, 0x21, static_cast<std::uint8_t>(line.double_height.value_or(false) ? 0x10 : 0x00)};
  std::memcpy(settings, values, sizeof settings);
}

// The job with the text bytes as they stand: sized once, then filled through a cursor.
Bytes utf8_job(const std::vector<TicketLine>& lines) {
  // One line "Hola" needs 17 + 10 + 4 = 31 bytes.
  std::size_t size = sizeof kInit + sizeof kClosing;
  for (const TicketLine& line : lines) size += kLineOverhead + line.text.size();

  Bytes out(size);
  std::uint8_t* at = out.data();
  auto put = [&at](const void* bytes, std::size_t count) {
    if (count != 0) std::memcpy(at, bytes, count);
    at += count;
  };
  put(kInit, sizeof kInit);
  for (const TicketLine& line : lines) {
    std::uint8_t settings[9];
    line_settings(line, settings);
    put(settings, sizeof settings);
    put(line.text.data(), line.text.size());
    *at++ = 0x0A;
  }
  put(kClosing, sizeof kClosing);
  return out;
}

Bytes code_page_job(const std::vector<TicketLine>& lines, CodePage code_page) {
  const auto selection = code_page_selection(code_page);
  std::size_t size = sizeof kInit + selection.size() + sizeof kClosing;
  for (const TicketLine& line : lines) size += kLineOverhead + line.text.size();

  // Sized for the UTF-8 texts (a table never lengthens one), filled, then cut to what was written.
  Bytes out(size);
  std::uint8_t* at = out.data();
  auto put = [&at](const void* bytes, std::size_t count) {
    // An empty range may have a null pointer, which memcpy must not receive even for zero bytes.
    if (count != 0) std::memcpy(at, bytes, count);
    at += count;
  };
  put(kInit, sizeof kInit);
  put(selection.data(), selection.size());
  for (const TicketLine& line : lines) {
    std::uint8_t settings[9];
    line_settings(line, settings);
    put(settings, sizeof settings);
    // Advances by the bytes actually written, which can be fewer than the text's UTF-8 length.
    at += write_in_code_page(at, line.text, code_page);
    *at++ = 0x0A;
  }
  put(kClosing, sizeof kClosing);
  // Without this cut, each byte saved by the table would remain as a trailing zero after the
  // closing sequence.
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace

Bytes build_escpos_bytes(const std::vector<TicketLine>& lines, std::optional<CodePage> code_page) {
  return code_page ? code_page_job(lines, *code_page) : utf8_job(lines);
}

}  // namespace norvo::printing
