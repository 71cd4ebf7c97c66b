// Barcodes: GS k and its human-readable text.
#include <algorithm>
#include <cstdio>

#include "code128.hpp"
#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Turns a barcode command into bars on the receipt, with its readable text above, below or both,
// or into a message saying why it was not printed. barcode() closes the current line, encodes the
// data and checks the width before anything is drawn. hri_line() centres the text on the x that
// block_x() gives the bars, borrowing the interpreter's text state and putting it back. block_x()
// and refuse() also serve the two-dimensional codes.
bool Interpreter::barcode(std::span<const std::uint8_t> b) {
  const std::uint8_t m = b[2];
  std::string data;
  if (m <= 6) {
    // In this form the data runs to the end of the command, and one closing NUL is dropped so that
    // it is not encoded.
    data.assign(b.begin() + 3, b.end() - (b.back() == 0 ? 1 : 0));
  } else {
    data.assign(b.begin() + 4, b.end());
  }
  static constexpr Linear kTypes[] = {Linear::UpcA,    Linear::UpcE,   Linear::Ean13,
                                      Linear::Ean8,    Linear::Code39, Linear::Itf,
                                      Linear::Codabar, Linear::Code93, Linear::Code128};
  int index = -1;
  if (m <= 6) index = m;
  // The second numbering maps onto the same table: 67 gives index 2, EAN-13, just as 2 does. Only
  // 73 reaches Code 128; values from 7 to 64 leave index at -1 and the command is rejected.
  if (m >= 65 && m <= 73) index = m - 65;
  if (index < 0) return false;
  const Linear type = kTypes[index];
  // Text still on the line must be printed first, or the bars or the refusal would come before it.
  new_block();
  const bool code128 = type == Linear::Code128;
  auto modules = code128 ? encode_code128(data) : encode_linear(type, data);
  // For Code 128 the encoder's own text is shown rather than the command bytes; if encoding failed
  // there is none, so the raw data stands in.
  const std::string shown = code128 && modules ? modules->text : data;
  if (!modules) return refuse(linear_name(type), shown, modules.error());
  const int width = modules->columns * bar_module_;
  if (width > area()) return refuse(linear_name(type), shown, "wider than the print area");
  const std::string hri = modules->text.empty() ? shown : modules->text;
  const int bx = block_x(width);
  if (hri_ == 1 || hri_ == 3) hri_line(hri, bx, width);
  Raster r;
  r.rows = bar_height_;
  r.width = width;
  r.bytes_per_row = (width + 7) / 8;
  r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
  for (int c = 0; c < modules->columns; ++c) {
    if (!modules->dark[c]) continue;
    for (int x = c * bar_module_; x < (c + 1) * bar_module_; ++x) {
      for (int y = 0; y < r.rows; ++y) {
        // The leftmost dot is the high bit: x = 10 falls in byte 1 with mask 0x20.
        r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  place_block(std::move(r),
              std::string("[barcode ") + linear_name(type) + " " + printable(hri) + "]");
  if (hri_ == 2 || hri_ == 3) hri_line(hri, bx, width);
  return true;
}

void Interpreter::hri_line(const std::string& text, int x, int w) {
  const bool saved_b = font_b_, saved_bold = bold_, saved_strike = strike_,
             saved_reverse = reverse_, saved_rot = rotated_, saved_ud = upside_down_;
  const int saved_w = width_mul_, saved_h = height_mul_, saved_u = underline_,
            saved_sp = char_spacing_, saved_margin = left_margin_, saved_area = area_width_;
  const Align saved_align = align_;
  font_b_ = hri_font_b_;
  // Alignment, upside-down and margins must be set before the first character, because add_glyph()
  // fixes the line's alignment when it starts one.
  bold_ = strike_ = reverse_ = rotated_ = upside_down_ = false;
  width_mul_ = height_mul_ = 1;
  underline_ = char_spacing_ = 0;
  const int text_w = static_cast<int>(text.size()) * char_width();
  // With x = 100, w = 200 and 120 dots of text, the line starts at 140. Text wider than the bars
  // may stick out on both sides, but not left of the paper.
  left_margin_ = std::max(0, x + (w - text_w) / 2);
  area_width_ = doc_.width - left_margin_;
  align_ = Align::Left;
  for (char ch : text) add_char(std::string(1, ch));
  // The flush has to come before the state is restored, since it still reads the temporary margin
  // and area.
  flush_line(std::max(pitch_, font_b_ ? kFontBHeight : kCellHeight));
  font_b_ = saved_b, bold_ = saved_bold, strike_ = saved_strike, reverse_ = saved_reverse;
  rotated_ = saved_rot, upside_down_ = saved_ud, width_mul_ = saved_w, height_mul_ = saved_h;
  underline_ = saved_u, char_spacing_ = saved_sp, left_margin_ = saved_margin;
  area_width_ = saved_area, align_ = saved_align;
}

int Interpreter::block_x(int w) const {
  // With a margin of 20, an area of 400 and w = 200, the block starts at 20, 120 or 220. A block
  // wider than the area gives a negative offset, which is held at the paper's edge.
  return std::max(0, left_margin_ + (align_ == Align::Left     ? 0
                                     : align_ == Align::Center ? (area() - w) / 2
                                                               : area() - w));
}

// Returns true on both paths: the command was understood, so the caller must not treat it as
// unknown.
bool Interpreter::refuse(const std::string& what, const std::string& data, const std::string& why) {
  if (!settings_.markers_on_paper) {
    note_line("[" + what + " not printed: " + why + "]" +
              (data.empty() ? "" : " " + printable(data).substr(0, 64)));
    return true;
  }
  // Callers close the line first, so the transcript lines from this index on belong to the marker.
  // There may be none when the glyph limit stops it.
  const std::size_t first = doc_.transcript.size();
  add_marker_text("[" + what + " not printed: " + why + "]");
  flush_line();
  // One transcript line, however many lines the marker took on the paper.
  if (doc_.transcript.size() > first) {
    std::string line;
    for (std::size_t i = first; i < doc_.transcript.size(); ++i) line += doc_.transcript[i];
    doc_.transcript.resize(first);
    if (!data.empty()) line += " " + printable(data).substr(0, 64);
    doc_.transcript.push_back(std::move(line));
  }
  return true;
}

}  // namespace norvo::virtual_printer::detail
