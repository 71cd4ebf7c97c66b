// Reading a job: the command dispatch and the settings commands.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

Document Interpreter::run(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size() && !doc_.truncated) i += step(b.subspan(i));
  if (!doc_.truncated && (!pending_.empty() || !pending_images_.empty())) {
    // A real printer keeps an unterminated line in its buffer; show it, marked.
    add_marker_text(" [no LF]");
    flush_line();
  }
  doc_.height = std::max(1, ended_by_cut_ ? last_cut_end_ : std::max(y_, bottom_));
  if (doc_.truncated) doc_.height = std::max(doc_.height, std::min(y_, kMaxHeight));
  doc_.height = std::min(doc_.height, kMaxHeight);
  if (doc_.truncated) doc_.transcript.push_back("[receipt cut short: longer than drawn]");
  return std::move(doc_);
}

void Interpreter::reset() {
  table_ = &default_code_table();
  intl_ = 0;
  bold_ = strike_ = reverse_ = upside_down_ = rotated_ = font_b_ = false;
  underline_ = 0;
  width_mul_ = height_mul_ = 1;
  char_spacing_ = 0;
  align_ = Align::Left;
  pitch_ = kDefaultPitch;
  left_margin_ = 0;
  area_width_ = doc_.width;
  tab_columns_.clear();
  for (int c = 8; c < 256; c += 8) tab_columns_.push_back(c);
  bar_height_ = 162;
  bar_module_ = 3;
  hri_ = 0;
  hri_font_b_ = false;
  qr_ = Symbol2d{};
  pdf_ = Symbol2d{};
  graphics_.reset();
  pending_.clear();
  pending_images_.clear();
  used_ = 0;
}

std::size_t Interpreter::step(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[0];
  if (c == kLf) {
    flush_line();
    return 1;
  }
  if (c == kCr) return 1;  // CR without auto feed does nothing
  if (c == kHt) {
    tab();
    return 1;
  }
  if (c == kEsc || c == kGs || c == kFs || c == kDle) {
    if (b.size() < 2) {
      add_marker(b);
      return 1;
    }
    const Frame f = frame_command(b);
    const auto cmd = b.first(f.length);
    if (f.complete && command(cmd)) return f.length;
    if (!f.complete && c == kGs && b[1] == 'v') return partial_raster(b);
    add_marker(cmd);
    return f.length;
  }
  if (c < 0x20) {
    add_marker(b.first(1));
    return 1;
  }
  if (utf8_) {
    auto [text, n] = decode_utf8(b);
    add_char(std::move(text));
    return n;
  }
  if (c < 0x80) {
    if (auto ch = international_char(intl_, c)) {
      add_char(*ch);
      return 1;
    }
  }
  if (c == 0x7F && table_->chars[c] == "\x7F") {
    add_marker(b.first(1));
    return 1;
  }
  add_char(table_->chars[c]);
  return 1;
}

bool Interpreter::command(std::span<const std::uint8_t> b) {
  switch (b[0]) {
    case kEsc:
      return esc(b);
    case kGs:
      return gs(b);
    case kFs:
      return fs(b);
    default:
      return dle(b);
  }
}

bool Interpreter::esc(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  const std::uint8_t n = b.size() > 2 ? b[2] : 0;
  switch (c) {
    case '@':
      reset();
      return true;
    case '!':  // bit 0 font B, 3 emphasis, 4 double height, 5 double width, 7 underline
      font_b_ = n & 0x01;
      bold_ = n & 0x08;
      height_mul_ = (n & 0x10) ? 2 : 1;
      width_mul_ = (n & 0x20) ? 2 : 1;
      underline_ = (n & 0x80) ? 1 : 0;
      return true;
    case 'E':
      bold_ = is_on(n);
      return true;
    case 'G':
      strike_ = is_on(n);
      return true;
    case '-':
      return set_underline(n);
    case 'M':
      if (n > 1 && n != '0' && n != '1') return false;
      font_b_ = n == 1 || n == '1';
      return true;
    case '{':
      upside_down_ = is_on(n);
      return true;
    case 'V':
      if (n > 2 && (n < '0' || n > '2')) return false;
      rotated_ = n != 0 && n != '0';
      return true;
    case 'a':
      if (n > 2 && (n < '0' || n > '2')) return false;
      align_ = static_cast<Align>(n % 48);
      return true;
    case ' ':
      char_spacing_ = n;
      return true;
    case '2':
      pitch_ = kDefaultPitch;
      return true;
    case '3':
      pitch_ = n;
      return true;
    case 'd':
      feed_lines(n);
      return true;
    case 'J':
      flush_line(n);
      return true;
    case 'D':
      tab_columns_.clear();
      for (std::size_t i = 2; i < b.size() && b[i] != 0; ++i) {
        if (!tab_columns_.empty() && b[i] <= tab_columns_.back()) break;  // must ascend
        tab_columns_.push_back(b[i]);
      }
      return true;
    case '$':
      set_position(static_cast<int>(u16_at(b, 2)));
      return true;
    case '\\':
      set_position(used_ + static_cast<std::int16_t>(u16_at(b, 2)));
      return true;
    case 't': {
      const CodeTable* t = code_table(n);
      if (t == nullptr) return false;
      table_ = t;
      return true;
    }
    case 'R':
      if (n > 13) return false;
      intl_ = n;
      return true;
    case '*':
      return bit_image(b);
    case 'p': {
      const int pin = (b[2] & 1) ? 5 : 2;
      event("[drawer pulse: pin " + std::to_string(pin) + ", " + std::to_string(b[3] * 2) +
            " ms on, " + std::to_string(b[4] * 2) + " ms off]");
      return true;
    }
    case 'i':
    case 'm':
      cut(true, 0);
      return true;
    case 'B':  // buzzer: n times, t x 50 ms
      event("[buzzer: " + std::to_string(b[2]) + " x " + std::to_string(b[3] * 50) + " ms]");
      return true;
    case '(':
      if (b[2] == 'A') {  // beeper
        event("[buzzer]");
        return true;
      }
      return false;
    case 'c':  // paper sensors and panel buttons: nothing to draw
      return b[2] == '3' || b[2] == '4' || b[2] == '5';
    case '=':  // peripheral device select
    case 'U':  // unidirectional printing
    case 'S':  // standard mode: already in it
      return true;
    default:
      return false;
  }
}

bool Interpreter::gs(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  const std::uint8_t n = b.size() > 2 ? b[2] : 0;
  switch (c) {
    case '!':
      if (n & 0x88) return false;
      width_mul_ = ((n >> 4) & 7) + 1;
      height_mul_ = (n & 7) + 1;
      return true;
    case 'B':
      reverse_ = is_on(n);
      return true;
    case 'L':
      left_margin_ = std::min(static_cast<int>(u16_at(b, 2)), doc_.width - kCellWidth);
      fit_area();
      return true;
    case 'W':
      area_width_ = std::max(1, static_cast<int>(u16_at(b, 2)));
      fit_area();
      return true;
    case 'V':
      return cut_command(b);
    case 'v':
      return raster_command(b, b.size() - 8);
    case 'h':
      if (n == 0) return false;
      bar_height_ = n;
      return true;
    case 'w':
      if (n < 1 || n > 6) return false;
      bar_module_ = n;
      return true;
    case 'H':
      if (n > 3 && (n < '0' || n > '3')) return false;
      hri_ = n % 48;
      return true;
    case 'f':
      hri_font_b_ = (n & 1) != 0;
      return true;
    case 'k':
      return barcode(b);
    case '(':
      if (b[2] == 'k') return symbol_2d(b.subspan(5));
      if (b[2] == 'L') return graphics(b.subspan(5));
      return false;
    case '8':
      if (b[2] == 'L') return graphics(b.subspan(7));
      return false;
    case 'a':  // automatic status back: the status is answered on request only
    case 'P':  // motion units: this printer counts in dots
    case 'b':  // smoothing
      return true;
    case 'r':  // status requests are answered by the connection, nothing is printed
      return n == 1 || n == 2 || n == '1' || n == '2';
    default:
      return false;
  }
}

bool Interpreter::fs(std::span<const std::uint8_t> b) {
  switch (b[1]) {
    case '&':  // Kanji mode on and off: this printer has no Kanji font, single bytes stay
    case '.':
    case 'C':  // Kanji code system
    case '!':  // Kanji print mode
      return true;
    case '-':
      return set_underline(b[2]);
    default:
      return false;
  }
}

bool Interpreter::dle(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  if (c == 0x04) return b[2] >= 1 && b[2] <= 4;  // status: answered by the connection
  if (c == 0x14 && b[2] == 1) {
    const int pin = (b[3] & 1) ? 5 : 2;
    event("[drawer pulse: pin " + std::to_string(pin) + ", " + std::to_string(b[4] * 100) + " ms]");
    return true;
  }
  return false;
}

bool Interpreter::set_underline(std::uint8_t n) {
  if (n > 2 && (n < '0' || n > '2')) return false;
  underline_ = n % 48;
  return true;
}

int Interpreter::char_width() const {
  return ((font_b_ ? kFontBWidth : kCellWidth) + char_spacing_) * width_mul_;
}

void Interpreter::set_position(int dots) {
  if (dots >= 0 && dots < area()) used_ = dots;
}

void Interpreter::tab() {
  const int step = std::max(1, char_width());
  for (int col : tab_columns_) {
    const int x = col * step;
    if (x > used_) {
      if (x < area()) used_ = x;
      return;
    }
  }
}

}  // namespace norvo::virtual_printer::detail
