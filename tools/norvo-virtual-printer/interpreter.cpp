// Reading a job: the command dispatch and the settings commands.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Feeds the held bytes and the job to step until they run out, step returns 0 or the document is
// truncated; after a truncation the unread rest is dropped, not held. The height is taken after an
// open line is flushed, so that it includes that line. doc_ is moved out at the end, which is why
// new_document must come first in the next call.
Document Interpreter::print(std::span<const std::uint8_t> job, JobEnd end) {
  new_document();
  end_ = end;
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> b = job;
  if (!held_.empty()) {  // the command the last job ended inside takes this job's first bytes
    joined = std::move(held_);
    held_.clear();
    joined.insert(joined.end(), job.begin(), job.end());
    b = joined;
  }
  std::size_t i = 0;
  while (i < b.size() && !doc_.truncated) {
    const std::size_t n = step(b.subspan(i));
    if (n == 0) {  // the rest is the start of a command: it waits for more bytes
      held_.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
      break;
    }
    i += n;
  }
  const bool line_open = !pending_.empty() || !pending_images_.empty();
  if (!doc_.truncated && line_open && end == JobEnd::Flush) {
    // A real printer keeps an unterminated line in its buffer; show it, marked.
    note(" [no LF]");
    flush_line();
  }
  // Notes leave with this job's transcript even when the line they were met on stays open.
  emit_notes_line();
  if (!doc_.truncated && line_open && end == JobEnd::Wait) {
    doc_.transcript.push_back("[no LF: the line waits in the printer for the next job]");
  }
  if (!held_.empty()) {
    doc_.transcript.push_back(
        "[" + std::to_string(held_.size()) +
        " bytes of an unfinished command or character wait for the next job]");
  }
  // A cut with nothing after it sets the height; otherwise the larger of y_ and bottom_ counts, so
  // y_ = 120 and bottom_ = 144 give 144.
  doc_.height = std::max(1, ended_by_cut_ ? last_cut_end_ : std::max(y_, bottom_));
  if (doc_.truncated) doc_.height = std::max(doc_.height, std::min(y_, kMaxHeight));
  doc_.height = std::min(doc_.height, kMaxHeight);
  if (doc_.truncated) doc_.transcript.push_back("[receipt cut short: longer than drawn]");
  return std::move(doc_);
}

// Clears what belongs to one paper, including the glyph and image byte counts that limit a job.
// pending_, pending_images_, used_ and held_ are left alone, because an open line or command
// continues in the next job.
void Interpreter::new_document() {
  doc_ = Document{};
  doc_.width = settings_.width_dots;
  y_ = bottom_ = last_cut_end_ = glyphs_ = 0;
  ended_by_cut_ = false;
  raster_bytes_ = 0;
  image_line_ = -1;
  symbols_.clear();
}

void Interpreter::note(const std::string& label) {
  if (settings_.markers_on_paper) {
    add_marker_text(label);
    return;
  }
  // The clamp keeps the cast to int in range. A label like "[1B 74 10]" counts 10, so 6000 of them
  // reach the limit of 60000 and the next one truncates.
  glyphs_ += static_cast<int>(std::min<std::size_t>(label.size(), kMaxGlyphs));
  if (glyphs_ > kMaxGlyphs) {  // a flood of unknown bytes is bounded like text
    truncate();
    return;
  }
  notes_.push_back({used_, label});
}

void Interpreter::note_line(const std::string& label) {
  if (settings_.markers_on_paper) {
    add_marker_text(label);
    flush_line();
    return;
  }
  if (!pending_.empty() || !pending_images_.empty()) {
    note(label);
    return;
  }
  emit_notes_line();
  glyphs_ += static_cast<int>(std::min<std::size_t>(label.size(), kMaxGlyphs));
  if (glyphs_ > kMaxGlyphs) {
    truncate();
    return;
  }
  doc_.transcript.push_back(label);
  image_line_ = -1;
}

void Interpreter::emit_notes_line() {
  if (notes_.empty()) return;
  std::string line;
  for (const Note& n : notes_) line += n.label;
  notes_.clear();
  doc_.transcript.push_back(std::move(line));
  image_line_ = -1;
}

// Also run by the constructor, which sets doc_.width first because the print area is taken from
// it. The paper position and the job's counts stay, so ESC @ in the middle of a job does not move
// the paper.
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
  utf8_ = settings_.encoding == TextEncoding::Utf8;
  emit_notes_line();  // the line buffer is cleared; what was noted on it stays in the transcript
  pending_.clear();
  pending_images_.clear();
  // Must be zeroed with the buffers, or the next character would start where the discarded line
  // ended.
  used_ = 0;
}

// Needs a non-empty span. Returns 0 only under JobEnd::Wait, when b holds just the start of a
// command or UTF-8 character; print then keeps those bytes.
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
    const Frame f = frame_command(b);
    // At the end of a Flush job, or beyond kMaxHeldBytes, an incomplete command falls through and
    // is shown instead of kept.
    if (!f.complete && end_ == JobEnd::Wait && b.size() <= kMaxHeldBytes) return 0;
    if (b.size() < 2) {
      add_marker(b);
      return 1;
    }
    const auto cmd = b.first(f.length);
    // Handlers run only on complete frames, which is why they can index parameters such as b[4].
    // One that returns false has its whole frame shown as a marker.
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
    // Asked before decoding, which would turn the lone lead byte into U+FFFD and use it up.
    if (end_ == JobEnd::Wait && utf8_sequence_cut(b)) return 0;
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
  // Tables that assign a glyph to 7F print it; where the entry is DEL itself there is nothing to
  // draw, so a marker stands for it.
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

// The range checks return false before a setting changes, so a refused command leaves the state as
// it was. n is 0 for two-byte commands; those that use it are framed with three bytes or more.
bool Interpreter::esc(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  const std::uint8_t n = b.size() > 2 ? b[2] : 0;
  switch (c) {
    case '@':
      reset();
      return true;
    case '!':  // bit 0 font B, 3 emphasis, 4 double height, 5 double width, 7 underline
      // All five settings are rewritten, so a clear bit switches off: n = 0x38 gives Font A, bold,
      // double height and width, no underline.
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
      // Digits are accepted as well as raw values: '2' is 50, and 50 % 48 = 2. The check above
      // keeps the result inside Align.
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
      // 8 16 10 NUL leaves stops 8 and 16; an immediate NUL leaves none, and tab then does
      // nothing.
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
      // The cast makes the offset signed: F6 FF is -10, so used_ = 100 becomes 90.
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
      // 1B 70 00 19 FA reads as pin 2, 50 ms on, 500 ms off.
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
    case 'r':  // print colour: a one-colour thermal printer prints the second colour black
      return n == 0 || n == 1 || n == '0' || n == '1';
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
      // High half is width, low half height, each one less than the factor: 0x21 is three wide,
      // two high.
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
      // Skips GS ( k and the two length bytes. GS 8 has four length bytes and skips 7, so graphics
      // sees m fn first either way.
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
    case '(':
      return b[2] == 'C' && character_encoding(b.subspan(5));
    default:
      return false;
  }
}

bool Interpreter::character_encoding(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return false;
  const std::uint8_t fn = p[0], m = p[1];
  if (fn == 48) {  // character encoding: one byte per character (code tables) or UTF-8
    if (m != 1 && m != 2 && m != '1' && m != '2') return false;
    utf8_ = m == 2 || m == '2';
    return true;
  }
  return fn == 60 && p.size() >= 3;  // font priority: this printer has one font per script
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

// Spacing is scaled with the character: Font A, spacing 2 and double width give (12 + 2) * 2 = 28
// dots.
int Interpreter::char_width() const {
  return ((font_b_ ? kFontBWidth : kCellWidth) + char_spacing_) * width_mul_;
}

void Interpreter::set_position(int dots) {
  if (dots >= 0 && dots < area()) used_ = dots;
}

// Stops are columns of the current character width: at used_ = 100 in plain Font A, column 8 is
// dot 96 and passed, so 16 gives 192. The first stop ahead decides; if it lies outside the area
// nothing moves, as later ones are farther still.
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
