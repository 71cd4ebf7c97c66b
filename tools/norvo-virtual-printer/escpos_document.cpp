#include "escpos_document.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>

#include "code_pages.hpp"
#include "symbols.hpp"

namespace norvo::virtual_printer {
namespace {

constexpr std::uint8_t kHt = 0x09, kLf = 0x0A, kCr = 0x0D, kEsc = 0x1B, kGs = 0x1D, kFs = 0x1C,
                       kDle = 0x10;
constexpr std::size_t kMarkerBytesShown = 8;
constexpr int kDefaultPitch = kCellHeight + kLineSpacing;

std::size_t u16_at(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::size_t>(b[i]) | (static_cast<std::size_t>(b[i + 1]) << 8);
}

Frame need(std::span<const std::uint8_t> b, std::size_t n) {
  return n <= b.size() ? Frame{n, true} : Frame{b.size(), false};
}

/// Up to and including the NUL that ends a parameter list, at most `max` bytes after `from`.
Frame nul_terminated(std::span<const std::uint8_t> b, std::size_t from, std::size_t max) {
  const std::size_t end = std::min(b.size(), from + max + 1);
  for (std::size_t i = from; i < end; ++i) {
    if (b[i] == 0) return {i + 1, true};
  }
  return end == from + max + 1 ? Frame{end, true} : Frame{b.size(), false};
}

Frame frame_esc(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  switch (c) {
    case '@':
    case '2':
    case '<':
    case 'i':
    case 'm':
    case 'S':
    case 'L':
    case 0x0C:
      return need(b, 2);
    case ' ':
    case '!':
    case '%':
    case '-':
    case '3':
    case '=':
    case '?':
    case 'E':
    case 'G':
    case 'J':
    case 'K':
    case 'M':
    case 'R':
    case 'T':
    case 'U':
    case 'V':
    case 'a':
    case 'd':
    case 'e':
    case 'r':
    case 't':
    case 'u':
    case 'v':
    case '{':
    case 'F':
    case 'I':
      return need(b, 3);
    case 'c':  // ESC c 3 n, ESC c 4 n, ESC c 5 n
      return need(b, 4);
    case '$':
    case '\\':
    case 'B':
      return need(b, 4);
    case 'p':
      return need(b, 5);
    case 'W':
      return need(b, 10);
    case '*': {  // ESC * m nL nH d1...dk
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3) * (b[2] < 32 ? 1 : 3));
    }
    case 'D':
      return nul_terminated(b, 2, 32);
    case '(':  // ESC ( x pL pH ...
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    case '&': {  // ESC & y c1 c2 [x d1...d(y*x)]...
      if (b.size() < 5) return need(b, 5);
      const std::size_t y = b[2];
      std::size_t at = 5;
      for (int ch = b[3]; ch <= b[4]; ++ch) {
        if (at >= b.size()) return {b.size(), false};
        at += 1 + y * b[at];
      }
      return need(b, at);
    }
    default:
      return need(b, 2);
  }
}

Frame frame_gs(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  switch (c) {
    case ':':
      return need(b, 2);
    case '!':
    case 'B':
    case 'H':
    case 'I':
    case 'a':
    case 'b':
    case 'f':
    case 'h':
    case 'w':
    case 'r':
    case 'E':
    case '/':
    case 'T':
    case 'j':
      return need(b, 3);
    case 'L':
    case 'P':
    case 'W':
    case '$':
    case '\\':
      return need(b, 4);
    case '^':
      return need(b, 5);
    case 'V':
      if (b.size() < 3) return need(b, 3);
      return need(b, (b[2] >= 65) ? 4 : 3);
    case 'v':  // GS v 0 m xL xH yL yH d...
      if (b.size() < 8) return need(b, 8);
      return need(b, 8 + u16_at(b, 4) * u16_at(b, 6));
    case '(':  // GS ( x pL pH ...
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    case '8':  // GS 8 x p1 p2 p3 p4 ...
      if (b.size() < 7) return need(b, 7);
      return need(b, 7 + (u16_at(b, 3) | (u16_at(b, 5) << 16)));
    case '*':  // GS * x y d1...d(x*y*8)
      if (b.size() < 4) return need(b, 4);
      return need(b, 4 + static_cast<std::size_t>(b[2]) * b[3] * 8);
    case 'k':
      if (b.size() < 3) return need(b, 3);
      if (b[2] <= 6) return nul_terminated(b, 3, 255);
      if (b.size() < 4) return need(b, 4);
      return need(b, 4 + static_cast<std::size_t>(b[3]));
    default:
      return need(b, 2);
  }
}

Frame frame_fs(std::span<const std::uint8_t> b) {
  switch (b[1]) {
    case '.':
    case '&':
      return need(b, 2);
    case '!':
    case '-':
    case 'C':
    case 'W':
      return need(b, 3);
    case 'p':
      return need(b, 4);
    case '2':
      return need(b, 76);
    case '(':
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    default:
      return need(b, 2);
  }
}

Frame frame_dle(std::span<const std::uint8_t> b) {
  switch (b[1]) {
    case 0x04:
    case 0x05:
      return need(b, 3);
    case 0x14:
      if (b.size() < 3) return need(b, 3);
      return need(b, b[2] == 8 ? 10 : 5);
    default:
      return need(b, 2);
  }
}

/// Decodes one UTF-8 code point at b[0]; invalid sequences yield U+FFFD and consume one byte.
std::pair<std::string, std::size_t> decode_utf8(std::span<const std::uint8_t> b) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  const std::uint8_t c = b[0];
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) return {std::string(1, static_cast<char>(c)), 1};
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (n > b.size()) return {kReplacement, 1};
  std::uint32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b[k] & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {std::string(reinterpret_cast<const char*>(b.data()), n), n};
}

/// Bytes of a symbol's data as the transcript shows them: printable ASCII and valid UTF-8 as
/// they are, anything else as \xNN.
std::string printable(const std::string& data) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::span<const std::uint8_t> b(p, data.size());
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] >= 0x20 && b[i] < 0x7F) {
      out += static_cast<char>(b[i++]);
      continue;
    }
    auto [ch, n] = decode_utf8(b.subspan(i));
    if (b[i] >= 0x80 && ch != "\xEF\xBF\xBD") {
      out += ch;
      i += n;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b[i++]);
    out += hex;
  }
  return out;
}

enum class Align { Left, Center, Right };

bool is_on(std::uint8_t n) {
  return (n & 1) != 0;
}

/// A two-dimensional symbol's settings and stored data (QR code or PDF417).
struct Symbol2d {
  int model = 50;  // QR: 49 model 1, 50 model 2, 51 micro
  int module = 3;
  int ecc = -1;  // QR: 0..3 (L M Q H); PDF417: level 0..8 or -1 for automatic
  int columns = 0, rows = 0, row_mul = 3;
  bool truncated = false;
  std::string data;
  bool stored = false;
};

/// The printer's state while it reads one job.
class Interpreter {
 public:
  Interpreter(int width, TextEncoding enc) : utf8_(enc == TextEncoding::Utf8) {
    doc_.width = width;
    reset();
  }

  Document run(std::span<const std::uint8_t> b) {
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

 private:
  void reset() {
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

  /// Handles the command or character at the start of b; returns the bytes consumed.
  std::size_t step(std::span<const std::uint8_t> b) {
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

  /// Executes one complete command; false for one this printer does not know (shown as a
  /// marker by the caller).
  bool command(std::span<const std::uint8_t> b) {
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

  bool esc(std::span<const std::uint8_t> b) {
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

  bool gs(std::span<const std::uint8_t> b) {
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

  bool fs(std::span<const std::uint8_t> b) {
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

  bool dle(std::span<const std::uint8_t> b) {
    const std::uint8_t c = b[1];
    if (c == 0x04) return b[2] >= 1 && b[2] <= 4;  // status: answered by the connection
    if (c == 0x14 && b[2] == 1) {
      const int pin = (b[3] & 1) ? 5 : 2;
      event("[drawer pulse: pin " + std::to_string(pin) + ", " + std::to_string(b[4] * 100) +
            " ms]");
      return true;
    }
    return false;
  }

  bool set_underline(std::uint8_t n) {
    if (n > 2 && (n < '0' || n > '2')) return false;
    underline_ = n % 48;
    return true;
  }

  void fit_area() { area_width_ = std::min(area_width_, doc_.width - left_margin_); }
  int area() const { return std::max(1, std::min(area_width_, doc_.width - left_margin_)); }
  int char_width() const {
    return ((font_b_ ? kFontBWidth : kCellWidth) + char_spacing_) * width_mul_;
  }

  void set_position(int dots) {
    if (dots >= 0 && dots < area()) used_ = dots;
  }

  void tab() {
    const int step = std::max(1, char_width());
    for (int col : tab_columns_) {
      const int x = col * step;
      if (x > used_) {
        if (x < area()) used_ = x;
        return;
      }
    }
  }

  // --- text --------------------------------------------------------------------------------

  void add_char(std::string text) {
    Glyph g{.text = std::move(text),
            .cell_w = font_b_ ? kFontBWidth : kCellWidth,
            .cell_h = font_b_ ? kFontBHeight : kCellHeight,
            .width_mul = width_mul_,
            .height_mul = height_mul_,
            .bold = bold_ || strike_,
            .underline = underline_,
            .reverse = reverse_,
            .upside_down = upside_down_,
            .rotated = rotated_};
    add_glyph(std::move(g), char_spacing_ * width_mul_);
  }

  void add_marker(std::span<const std::uint8_t> bytes) { add_marker_text(marker_label(bytes)); }

  void add_marker_text(const std::string& label) {
    for (char ch : label) add_glyph(Glyph{.text = std::string(1, ch), .marker = true}, 0);
  }

  void add_glyph(Glyph g, int spacing) {
    if (++glyphs_ > kMaxGlyphs) {
      truncate();
      return;
    }
    if (used_ + g.width() > area() && used_ > 0) flush_line();  // wrap at the print area
    while (g.width() > area() && g.width_mul > 1) --g.width_mul;
    if (pending_.empty() && pending_images_.empty()) line_start();
    g.x = used_;
    used_ += g.width() + spacing;
    pending_.push_back(std::move(g));
  }

  void line_start() {
    line_align_ = align_;
    line_upside_down_ = upside_down_;
  }

  /// Prints the line buffer (or feeds one empty line) and moves the paper on by the line
  /// pitch, or by `feed` dots (ESC J).
  void flush_line(std::optional<int> feed = std::nullopt) {
    if (pending_.empty() && pending_images_.empty()) {
      advance(feed.value_or(pitch_));
      return;
    }
    int tallest = 0;
    for (const Glyph& g : pending_) tallest = std::max(tallest, g.cell_h * g.height_mul);
    for (const Raster& r : pending_images_) tallest = std::max(tallest, r.rows * r.scale_y);
    const int width_used = std::min(used_, area());
    const int shift = left_margin_ + (line_align_ == Align::Left     ? 0
                                      : line_align_ == Align::Center ? (area() - width_used) / 2
                                                                     : area() - width_used);
    record_line_transcript(shift);
    TextLine line;
    line.y = y_;
    line.height = tallest;
    for (Glyph& g : pending_) {
      // A print area narrower than one character widens to the right, within the paper.
      g.x = std::max(0, std::min(g.x + shift, doc_.width - g.width()));
      if (line_upside_down_) g.x = doc_.width - g.x - g.width();
      g.upside_down = line_upside_down_;
    }
    line.glyphs = std::move(pending_);
    pending_.clear();
    std::vector<Raster> images = std::move(pending_images_);
    pending_images_.clear();
    used_ = 0;
    if (y_ + tallest > kMaxHeight) {
      truncate();
      return;
    }
    bottom_ = std::max(bottom_, y_ + tallest);  // a zero feed (ESC J 0) still prints the line
    if (!line.glyphs.empty()) doc_.elements.emplace_back(std::move(line));
    for (Raster& r : images) {
      r.x += shift;
      r.y = y_ + tallest - r.rows * r.scale_y;
      doc_.elements.emplace_back(std::move(r));
    }
    advance(feed ? *feed : std::max(pitch_, tallest));
  }

  /// The pending line as text: characters at their Font A column, images as one marker.
  void record_line_transcript(int shift) {
    std::string s;
    int col = 0;
    std::vector<std::pair<int, const Glyph*>> order;
    for (const Glyph& g : pending_) order.emplace_back(g.x, &g);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [x, g] : order) {
      const int want = (x + shift) / kCellWidth;
      for (; col < want; ++col) s += ' ';
      s += g->text;
      // A wide character covers several columns; the next one follows it without a gap.
      col = std::max(col + 1, (x + shift + g->width()) / kCellWidth);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (!pending_images_.empty()) {
      int w = 0, h = 0;
      for (const Raster& r : pending_images_) {
        w += r.width * r.scale_x;
        h = std::max(h, r.rows * r.scale_y);
      }
      if (s.empty()) {
        image_transcript(w, h, y_);
        return;
      }
      s += " [image " + std::to_string(w) + "x" + std::to_string(h) + "]";
    }
    doc_.transcript.push_back(std::move(s));
    image_line_ = -1;
  }

  /// "[image WxH]"; image bands printed one under the other count as one image.
  void image_transcript(int w, int h, int y) {
    if (image_line_ >= 0 && image_line_ == static_cast<int>(doc_.transcript.size()) - 1 &&
        image_w_ == w && image_end_ == y) {
      image_h_ += h;
    } else {
      doc_.transcript.emplace_back();
      image_line_ = static_cast<int>(doc_.transcript.size()) - 1;
      image_w_ = w;
      image_h_ = h;
    }
    image_end_ = y + std::max(h, pitch_);
    doc_.transcript[image_line_] =
        "[image " + std::to_string(image_w_) + "x" + std::to_string(image_h_) + "]";
  }

  void feed_lines(int lines) {
    const bool printed = !pending_.empty() || !pending_images_.empty();
    if (printed) flush_line();
    advance(std::max(0, lines - (printed ? 1 : 0)) * pitch_);
  }

  void advance(int dots) {
    if (dots <= 0) return;
    y_ += dots;
    ended_by_cut_ = false;
    if (y_ > kMaxHeight) truncate();
  }

  void truncate() {
    doc_.truncated = true;
    y_ = std::min(y_, kMaxHeight);
  }

  /// Ends any pending line before a block (image, barcode, cut) that starts on a new line.
  void new_block() {
    if (!pending_.empty() || !pending_images_.empty()) flush_line();
  }

  /// Places a block of dots on its own, aligned in the print area; the paper moves past it.
  void place_block(Raster r, const std::string& transcript) {
    if (!spend(r.bits.size())) return;
    const int w = r.width * r.scale_x;
    const int h = r.rows * r.scale_y;
    r.x = block_x(w);
    r.y = y_;
    const int room = std::max(0, (kMaxHeight - y_) / r.scale_y);
    const bool clipped = r.rows > room;
    if (clipped) {
      r.rows = room;
      r.bits.resize(static_cast<std::size_t>(r.rows) * r.bytes_per_row);
    }
    if (transcript.empty()) {
      image_transcript(w, h, y_);
    } else {
      doc_.transcript.push_back(transcript);
      image_line_ = -1;
    }
    if (r.rows > 0) doc_.elements.emplace_back(std::move(r));
    y_ += std::min(h, room * r.scale_y);
    ended_by_cut_ = false;
    if (clipped) truncate();
  }

  bool spend(std::size_t bytes) {
    raster_bytes_ += bytes;
    if (raster_bytes_ <= kMaxRasterBytes) return true;
    truncate();
    return false;
  }

  /// Row-major dots cut to the paper: at most `max_dots` wide.
  static void crop_width(Raster& r, int max_dots) {
    const int keep = std::clamp((max_dots / r.scale_x + 7) / 8, 0, r.bytes_per_row);
    if (keep == r.bytes_per_row) return;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(keep) * r.rows);
    for (int row = 0; row < r.rows; ++row) {
      std::copy_n(r.bits.begin() + static_cast<std::ptrdiff_t>(row) * r.bytes_per_row, keep,
                  out.begin() + static_cast<std::ptrdiff_t>(row) * keep);
    }
    r.bits = std::move(out);
    r.bytes_per_row = keep;
    r.width = std::min(r.width, keep * 8);
  }

  // --- paper handling ---------------------------------------------------------------------

  bool cut_command(std::span<const std::uint8_t> b) {
    const std::uint8_t m = b[2];
    switch (m) {
      case 0:
      case '0':
        cut(false, 0);
        return true;
      case 1:
      case '1':
        cut(true, 0);
        return true;
      case 65:
      case 97:
      case 103:
        cut(false, b[3]);
        return true;
      case 66:
      case 98:
      case 104:
        cut(true, b[3]);
        return true;
      default:
        return false;
    }
  }

  void cut(bool partial, int feed) {
    new_block();
    advance(feed);
    if (doc_.truncated) return;
    doc_.elements.emplace_back(Cut{y_, partial});
    doc_.transcript.push_back(partial ? "[partial cut]" : "[cut]");
    image_line_ = -1;
    last_cut_end_ = y_ + kCutThickness;
    y_ += kCutGap;
    ended_by_cut_ = true;
  }

  void event(const std::string& label) {
    new_block();
    if (y_ + kCellHeight > kMaxHeight || ++glyphs_ > kMaxGlyphs) {
      truncate();
      return;
    }
    doc_.elements.emplace_back(Event{y_, kCellHeight, label});
    doc_.transcript.push_back(label);
    image_line_ = -1;
    advance(kCellHeight + kLineSpacing);
  }

  // --- images -----------------------------------------------------------------------------

  bool raster_command(std::span<const std::uint8_t> b, std::size_t have) {
    const std::uint8_t m = b[3];
    if (!(m <= 3 || (m >= '0' && m <= '3'))) return false;
    Raster r;
    r.scale_x = (m & 1) ? 2 : 1;
    r.scale_y = (m & 2) ? 2 : 1;
    r.bytes_per_row = static_cast<int>(u16_at(b, 4));
    const std::size_t need_bytes = static_cast<std::size_t>(r.bytes_per_row) * u16_at(b, 6);
    have = std::min(have, need_bytes);
    r.width = r.bytes_per_row * 8;
    r.rows = r.bytes_per_row == 0 ? 0 : static_cast<int>(have / r.bytes_per_row);
    r.rows = std::min(r.rows, kMaxHeight);
    r.bits.assign(b.begin() + 8,
                  b.begin() + 8 + static_cast<std::ptrdiff_t>(r.rows) * r.bytes_per_row);
    new_block();
    crop_width(r, doc_.width);
    place_block(std::move(r), "");
    return true;
  }

  /// GS v 0 whose data the job does not hold: the rows present, then a marker.
  std::size_t partial_raster(std::span<const std::uint8_t> b) {
    if (b.size() < 8 || !raster_command(b, b.size() - 8)) {
      add_marker(b);
      return b.size();
    }
    const std::size_t need_bytes = u16_at(b, 4) * u16_at(b, 6);
    char note[96];
    std::snprintf(note, sizeof note, "[GS v 0: %zu of %zu raster bytes]", b.size() - 8, need_bytes);
    add_marker_text(note);
    flush_line();
    return b.size();
  }

  /// ESC * m nL nH: one band of columns, printed on the current line.
  bool bit_image(std::span<const std::uint8_t> b) {
    const std::uint8_t m = b[2];
    if (m != 0 && m != 1 && m != 32 && m != 33) return false;
    const int per_column = m < 32 ? 1 : 3;
    const int scale_x = (m == 0 || m == 32) ? 2 : 1;
    const int scale_y = m < 32 ? 3 : 1;
    int columns = static_cast<int>(u16_at(b, 3));
    if (pending_.empty() && pending_images_.empty()) line_start();
    columns = std::min(columns, std::max(0, (area() - used_) / scale_x));  // the rest is lost
    Raster r;
    r.scale_x = scale_x;
    r.scale_y = scale_y;
    r.rows = per_column * 8;
    r.width = columns;
    r.bytes_per_row = (columns + 7) / 8;
    r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
    if (!spend(r.bits.size())) return true;
    for (int col = 0; col < columns; ++col) {
      for (int k = 0; k < per_column; ++k) {
        const std::uint8_t v = b[5 + static_cast<std::size_t>(col) * per_column + k];
        for (int bit = 0; bit < 8; ++bit) {
          if (!(v & (0x80 >> bit))) continue;
          const int row = k * 8 + bit;
          r.bits[static_cast<std::size_t>(row) * r.bytes_per_row + col / 8] |=
              static_cast<std::uint8_t>(0x80 >> (col % 8));
        }
      }
    }
    r.x = used_;
    used_ += columns * scale_x;
    pending_images_.push_back(std::move(r));
    return true;
  }

  /// GS ( L and GS 8 L after their length: m fn parameters.
  bool graphics(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return false;
    const std::uint8_t fn = p[1];
    if (fn == 50 || fn == 2) {  // print the stored graphics
      new_block();
      if (graphics_) {
        place_block(*graphics_, "");
        graphics_.reset();
      }
      return true;
    }
    if (fn == 49 || fn == 1) return true;  // dot density: this printer has one
    if ((fn != 112 && fn != 113) || p.size() < 10) return false;
    const int scale_x = p[3] == 2 ? 2 : 1, scale_y = p[4] == 2 ? 2 : 1;
    const int w = static_cast<int>(u16_at(p, 6)), h = static_cast<int>(u16_at(p, 8));
    const auto data = p.subspan(10);
    // The work and memory follow the data bytes present, not the announced size.
    const std::size_t row_bytes = (static_cast<std::size_t>(w) + 7) / 8;
    const std::size_t col_bytes = (static_cast<std::size_t>(h) + 7) / 8;
    const int kept_w = std::min(w, doc_.width / scale_x);
    int rows = std::min(h, kMaxHeight / scale_y);
    int cols = kept_w;
    if (fn == 112 && row_bytes > 0) {
      rows =
          static_cast<int>(std::min<std::size_t>(rows, (data.size() + row_bytes - 1) / row_bytes));
    } else if (fn == 113 && col_bytes > 0) {
      cols =
          static_cast<int>(std::min<std::size_t>(cols, (data.size() + col_bytes - 1) / col_bytes));
      rows = static_cast<int>(std::min<std::size_t>(rows, data.size() * 8));
    }
    Raster r;
    r.scale_x = scale_x;
    r.scale_y = scale_y;
    r.rows = rows;
    r.width = kept_w;
    r.bytes_per_row = (kept_w + 7) / 8;
    r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
    if (fn == 112) {  // rows of dots: copy the bytes within the paper, clear the dots past it
      for (int y = 0; y < r.rows; ++y) {
        const std::size_t from = y * row_bytes;
        const std::size_t n = std::min<std::size_t>(r.bytes_per_row, data.size() - from);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), n,
                    r.bits.begin() + static_cast<std::ptrdiff_t>(y) * r.bytes_per_row);
        if (kept_w % 8 != 0 && n == static_cast<std::size_t>(r.bytes_per_row)) {
          r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + n - 1] &=
              static_cast<std::uint8_t>(0xFF << (8 - kept_w % 8));
        }
      }
    } else {  // columns of dots
      for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < r.rows; ++y) {
          const std::size_t at = x * col_bytes + y / 8;
          if (at < data.size() && (data[at] & (0x80 >> (y % 8)))) {
            r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + x / 8] |=
                static_cast<std::uint8_t>(0x80 >> (x % 8));
          }
        }
      }
    }
    if (graphics_ && graphics_->bytes_per_row == r.bytes_per_row && graphics_->rows == r.rows) {
      // Another colour plane of the same picture: every plane is ink on thermal paper.
      for (std::size_t i = 0; i < r.bits.size(); ++i) graphics_->bits[i] |= r.bits[i];
    } else {
      graphics_ = std::move(r);
    }
    return true;
  }

  // --- barcodes ---------------------------------------------------------------------------

  bool barcode(std::span<const std::uint8_t> b) {
    const std::uint8_t m = b[2];
    std::string data;
    if (m <= 6) {
      data.assign(b.begin() + 3, b.end() - (b.back() == 0 ? 1 : 0));
    } else {
      data.assign(b.begin() + 4, b.end());
    }
    static constexpr Linear kTypes[] = {Linear::UpcA,    Linear::UpcE,   Linear::Ean13,
                                        Linear::Ean8,    Linear::Code39, Linear::Itf,
                                        Linear::Codabar, Linear::Code93, Linear::Code128};
    int index = -1;
    if (m <= 6) index = m;
    if (m >= 65 && m <= 73) index = m - 65;
    if (index < 0) return false;
    const Linear type = kTypes[index];
    new_block();
    std::string shown = data;
    if (type == Linear::Code128) {
      auto decoded = code128_data(data);
      if (!decoded) return refuse(linear_name(type), data, decoded.error());
      data = shown = *decoded;
    }
    auto modules = encode_linear(type, data);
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

  /// CODE128 data with its code set prefixes ({A {B {C, shifts and functions) as the
  /// characters it encodes; in code set C each byte is a pair of digits.
  static Result<std::string> code128_data(const std::string& in) {
    if (in.size() < 2 || in[0] != '{' || (in[1] != 'A' && in[1] != 'B' && in[1] != 'C')) {
      return err("no code set at the start");
    }
    std::string out;
    char set = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(in[i]);
      if (c == '{' && i + 1 < in.size()) {
        const char f = in[++i];
        if (f == 'A' || f == 'B' || f == 'C') set = f;
        if (f == '{') out += '{';
        continue;  // shifts and function characters carry no data
      }
      if (set == 'C') {
        if (c > 99) return err("code set C takes values 0 to 99");
        out += static_cast<char>('0' + c / 10);
        out += static_cast<char>('0' + c % 10);
      } else {
        out += static_cast<char>(c);
      }
    }
    if (out.empty()) return err("no data");
    return out;
  }

  /// Human-readable text of a barcode, centred under (or over) the bars at [x, x + w).
  void hri_line(const std::string& text, int x, int w) {
    const bool saved_b = font_b_, saved_bold = bold_, saved_strike = strike_,
               saved_reverse = reverse_, saved_rot = rotated_, saved_ud = upside_down_;
    const int saved_w = width_mul_, saved_h = height_mul_, saved_u = underline_,
              saved_sp = char_spacing_, saved_margin = left_margin_, saved_area = area_width_;
    const Align saved_align = align_;
    font_b_ = hri_font_b_;
    bold_ = strike_ = reverse_ = rotated_ = upside_down_ = false;
    width_mul_ = height_mul_ = 1;
    underline_ = char_spacing_ = 0;
    const int text_w = static_cast<int>(text.size()) * char_width();
    left_margin_ = std::max(0, x + (w - text_w) / 2);
    area_width_ = doc_.width - left_margin_;
    align_ = Align::Left;
    for (char ch : text) add_char(std::string(1, ch));
    flush_line(std::max(pitch_, font_b_ ? kFontBHeight : kCellHeight));
    font_b_ = saved_b, bold_ = saved_bold, strike_ = saved_strike, reverse_ = saved_reverse;
    rotated_ = saved_rot, upside_down_ = saved_ud, width_mul_ = saved_w, height_mul_ = saved_h;
    underline_ = saved_u, char_spacing_ = saved_sp, left_margin_ = saved_margin;
    area_width_ = saved_area, align_ = saved_align;
  }

  int block_x(int w) const {
    return std::max(0, left_margin_ + (align_ == Align::Left     ? 0
                                       : align_ == Align::Center ? (area() - w) / 2
                                                                 : area() - w));
  }

  bool refuse(const std::string& what, const std::string& data, const std::string& why) {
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

  // --- two-dimensional codes --------------------------------------------------------------

  bool symbol_2d(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return false;
    const std::uint8_t cn = p[0], fn = p[1];
    if (cn != 48 && cn != 49) return false;
    Symbol2d& s = cn == 49 ? qr_ : pdf_;
    const std::uint8_t n = p.size() > 2 ? p[2] : 0;
    const std::uint8_t n2 = p.size() > 3 ? p[3] : 0;
    if (cn == 49) {
      switch (fn) {
        case 65:
          s.model = n;
          return true;
        case 67:
          if (n < 1 || n > 16) return false;
          s.module = n;
          return true;
        case 69:
          if (n < 48 || n > 51) return false;
          s.ecc = n - 48;
          return true;
        case 80:
          s.data.assign(p.begin() + 3, p.end());
          s.stored = true;
          return true;
        case 81:
          return print_2d(s, true);
        case 82:
          return true;  // size information: a query
        default:
          return false;
      }
    }
    switch (fn) {
      case 65:
        s.columns = std::min<int>(n, 30);
        return true;
      case 66:
        s.rows = n;
        return true;
      case 67:
        if (n < 1 || n > 8) return false;
        s.module = n;
        return true;
      case 68:
        if (n < 2 || n > 8) return false;
        s.row_mul = n;
        return true;
      case 69:
        s.ecc = (n == 48 && n2 >= 48 && n2 <= 56) ? n2 - 48 : -1;
        return true;
      case 70:
        s.truncated = n == 1;
        return true;
      case 80:
        s.data.assign(p.begin() + 3, p.end());
        s.stored = true;
        return true;
      case 81:
        return print_2d(s, false);
      case 82:
        return true;
      default:
        return false;
    }
  }

  bool print_2d(Symbol2d& s, bool qr) {
    const char* what = qr ? "QR code" : "PDF417";
    new_block();
    if (!s.stored) return refuse(what, "", "no data stored");
    const std::string key = std::string(qr ? "q" : "p") + std::to_string(s.model) + "/" +
                            std::to_string(s.ecc) + "/" + std::to_string(s.columns) + "/" +
                            std::to_string(s.truncated) + "/" + s.data;
    auto cached = symbols_.find(key);
    if (cached == symbols_.end()) {
      if (symbols_.size() >= static_cast<std::size_t>(kMaxSymbolEncodes)) {
        return refuse(what, s.data, "too many symbols in one job");
      }
      auto m = qr ? encode_qr(s.data, s.ecc < 0 ? 0 : s.ecc, s.model == 51)
                  : encode_pdf417(s.data, s.columns, s.ecc, s.truncated);
      if (!m) return refuse(what, s.data, m.error());
      cached = symbols_.emplace(key, std::move(*m)).first;
    }
    const SymbolModules& m = cached->second;
    const int mw = s.module;
    const int mh = qr ? s.module : s.module * s.row_mul;
    const int width = m.columns * mw;
    if (width > area()) return refuse(what, s.data, "wider than the print area");
    Raster r;
    r.rows = std::min(m.rows * mh, kMaxHeight);
    r.width = width;
    r.bytes_per_row = (width + 7) / 8;
    r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
    for (int y = 0; y < r.rows; ++y) {
      const int row = y / mh;
      for (int x = 0; x < width; ++x) {
        if (m.dark[static_cast<std::size_t>(row) * m.columns + x / mw]) {
          r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + x / 8] |=
              static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
      }
    }
    place_block(std::move(r), std::string(qr ? "[qr " : "[pdf417 ") + printable(s.data) + "]");
    return true;
  }

  Document doc_;
  bool utf8_;
  const CodeTable* table_ = nullptr;
  int intl_ = 0;
  int y_ = 0;
  Align align_ = Align::Left;
  Align line_align_ = Align::Left;
  bool line_upside_down_ = false;
  bool bold_ = false, strike_ = false, reverse_ = false, upside_down_ = false, rotated_ = false;
  bool font_b_ = false;
  int underline_ = 0;
  int width_mul_ = 1, height_mul_ = 1, char_spacing_ = 0;
  int pitch_ = kDefaultPitch;
  int left_margin_ = 0, area_width_ = 576;
  std::vector<int> tab_columns_;
  int bar_height_ = 162, bar_module_ = 3, hri_ = 0;
  bool hri_font_b_ = false;
  Symbol2d qr_, pdf_;
  std::optional<Raster> graphics_;
  std::map<std::string, SymbolModules> symbols_;
  std::vector<Glyph> pending_;
  std::vector<Raster> pending_images_;
  int used_ = 0;  // dots taken on the pending line, from the left margin
  bool ended_by_cut_ = false;
  int last_cut_end_ = 0;
  int bottom_ = 0;  // lowest dot printed so far
  int glyphs_ = 0;
  std::size_t raster_bytes_ = 0;
  int image_line_ = -1, image_w_ = 0, image_h_ = 0, image_end_ = 0;
};

}  // namespace

Frame frame_command(std::span<const std::uint8_t> b) {
  if (b.empty()) return {0, false};
  if (b.size() < 2 && (b[0] == kEsc || b[0] == kGs || b[0] == kFs || b[0] == kDle)) {
    return {b.size(), false};
  }
  switch (b[0]) {
    case kEsc:
      return frame_esc(b);
    case kGs:
      return frame_gs(b);
    case kFs:
      return frame_fs(b);
    case kDle:
      return frame_dle(b);
    default:
      return {1, true};
  }
}

std::string marker_label(std::span<const std::uint8_t> bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s = "[";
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
  return Interpreter(width_dots, encoding).run(job);
}

std::string transcript_text(const Document& doc) {
  std::string out;
  for (const std::string& line : doc.transcript) out += line + "\n";
  return out;
}

}  // namespace norvo::virtual_printer
