#include "escpos_document.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>

namespace norvo::virtual_printer {
namespace {

constexpr std::uint8_t kLf = 0x0A, kCr = 0x0D, kEsc = 0x1B, kGs = 0x1D, kFs = 0x1C, kDle = 0x10;
constexpr std::size_t kMarkerBytesShown = 8;

std::size_t u16_at(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::size_t>(b[i]) | (static_cast<std::size_t>(b[i + 1]) << 8);
}

/// Length in bytes of a command this printer does not draw, so that its parameters are not
/// printed as text. nullopt when the command itself is unknown (only its prefix is consumed).
std::optional<std::size_t> skipped_length(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  const std::uint8_t p = b[0], c = b[1];
  auto fixed = [](std::size_t n) { return std::optional<std::size_t>(n); };
  auto with_len16 = [&](std::size_t head) -> std::optional<std::size_t> {
    // head bytes, then pL pH, then that many bytes.
    if (b.size() < head + 2) return b.size() + 1;  // ask for more than there is: truncated
    return head + 2 + u16_at(b, head);
  };
  if (p == kEsc) {
    switch (c) {
      case '2':
      case '<':
      case 'L':
      case 'S':
      case 'i':
      case 'm':
      case 'v':
      case '@':
        return fixed(2);
      case ' ':
      case '!':
      case '%':
      case '-':
      case '3':
      case '=':
      case '?':
      case 'G':
      case 'J':
      case 'K':
      case 'M':
      case 'R':
      case 'T':
      case 'U':
      case 'V':
      case 'a':
      case 'c':
      case 'e':
      case 'r':
      case 't':
      case 'u':
      case '{':
      case 'E':
      case 'd':
      case 'F':
        return fixed(3);
      case '$':
      case '\\':
        return fixed(4);
      case 'p':
        return fixed(5);
      case '*': {  // ESC * m nL nH d1...dk
        if (b.size() < 5) return b.size() + 1;
        const std::size_t dots = u16_at(b, 3);
        return 5 + dots * ((b[2] == 0 || b[2] == 1) ? 1 : 3);
      }
      case 'D': {  // tab positions, NUL-terminated (at most 32)
        auto end = std::find(b.begin() + 2, b.end(), 0);
        return end == b.end() ? b.size() + 1 : static_cast<std::size_t>(end - b.begin()) + 1;
      }
      default:
        return std::nullopt;
    }
  }
  if (p == kGs) {
    switch (c) {
      case ':':
        return fixed(2);
      case 'B':
      case 'H':
      case 'I':
      case 'a':
      case 'b':
      case 'f':
      case 'h':
      case 'w':
      case 'r':
      case '/':
      case 'E':
      case '!':
      case 'V':
        return fixed(3);
      case 'L':
      case 'P':
      case 'W':
      case '$':
      case '\\':
        return fixed(4);
      case '^':
        return fixed(5);
      case '(':  // GS ( fn pL pH ...
        return with_len16(3);
      case '*': {  // GS * x y d1...d(x*y*8)
        if (b.size() < 4) return b.size() + 1;
        return 4 + static_cast<std::size_t>(b[2]) * b[3] * 8;
      }
      case '8':  // GS 8 L p1 p2 p3 p4 ...
        if (b.size() < 7) return b.size() + 1;
        return 7 + (u16_at(b, 3) | (u16_at(b, 5) << 16));
      case 'k': {  // barcodes: NUL-terminated (m <= 6) or counted (m >= 65)
        if (b.size() < 3) return b.size() + 1;
        if (b[2] <= 6) {
          auto end = std::find(b.begin() + 3, b.end(), 0);
          return end == b.end() ? b.size() + 1 : static_cast<std::size_t>(end - b.begin()) + 1;
        }
        if (b.size() < 4) return b.size() + 1;
        return 4 + static_cast<std::size_t>(b[3]);
      }
      default:
        return std::nullopt;
    }
  }
  if (p == kFs) {
    switch (c) {
      case '.':
      case '&':
        return fixed(2);
      case '!':
      case '-':
      case 'C':
        return fixed(3);
      case 'p':
        return fixed(4);
      case '(':
        return with_len16(3);
      default:
        return std::nullopt;
    }
  }
  if (p == kDle) {
    switch (c) {
      case 0x04:
      case 0x05:
        return fixed(3);
      case 0x14:
        return fixed(5);
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

/// Decodes one UTF-8 code point at b[i]; invalid sequences yield U+FFFD and consume one byte.
std::pair<std::string, std::size_t> decode_utf8(std::span<const std::uint8_t> b, std::size_t i) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  const std::uint8_t c = b[i];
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
  if (i + n > b.size()) return {kReplacement, 1};
  std::uint32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {std::string(reinterpret_cast<const char*>(&b[i]), n), n};
}

enum class Align { Left, Center, Right };

/// The printer's state while it reads one job.
class Interpreter {
 public:
  explicit Interpreter(int width) : columns_(columns_for(width)) { doc_.width = width; }

  Document run(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size() && !doc_.truncated) i += step(b.subspan(i));
    if (!pending_.empty() && !doc_.truncated) {
      // A real printer keeps an unterminated line in its buffer; show it, marked.
      add_marker_text(" [no LF]");
      flush_line();
    }
    doc_.height = std::max(1, ended_by_cut_ ? last_cut_end_ : y_);
    if (doc_.truncated) doc_.height = std::max(doc_.height, y_);
    return std::move(doc_);
  }

 private:
  /// Handles the command or character at the start of b; returns the bytes consumed.
  std::size_t step(std::span<const std::uint8_t> b) {
    const std::uint8_t c = b[0];
    if (c == kLf) {
      flush_line();
      return 1;
    }
    if (c == kCr) return 1;  // CR without auto feed does nothing
    if (c == kEsc || c == kGs) {
      if (auto n = known_command(b)) return *n;
    }
    if (c == kEsc || c == kGs || c == kFs || c == kDle) return unknown_command(b);
    if (c < 0x20 || c == 0x7F) {
      add_marker(b.first(1));
      return 1;
    }
    auto [text, n] = decode_utf8(b, 0);
    add_glyph(Glyph{.text = std::move(text),
                    .width_mul = width_mul_,
                    .height_mul = height_mul_,
                    .bold = bold_});
    return n;
  }

  /// The commands this printer draws; nullopt for anything else.
  std::optional<std::size_t> known_command(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return std::nullopt;
    const std::uint8_t p = b[0], c = b[1];
    if (p == kEsc && c == '@') {
      pending_.clear();  // ESC @ clears the print buffer
      used_ = 0;
      align_ = Align::Left;
      bold_ = false;
      width_mul_ = height_mul_ = 1;
      return 2;
    }
    if (b.size() < 3) return std::nullopt;
    const std::uint8_t n = b[2];
    if (p == kEsc && c == 'a' && (n <= 2 || (n >= '0' && n <= '2'))) {
      align_ = static_cast<Align>(n % 48);
      return 3;
    }
    if (p == kEsc && c == 'E') {
      bold_ = (n & 1) != 0;
      return 3;
    }
    if (p == kEsc && c == '!') {  // print mode: bit 3 bold, bit 4 double height, bit 5 double width
      bold_ = (n & 0x08) != 0;
      height_mul_ = (n & 0x10) ? 2 : 1;
      width_mul_ = (n & 0x20) ? 2 : 1;
      return 3;
    }
    if (p == kEsc && c == 'd') {  // print and feed n lines
      const int lines = n;
      const bool printed = !pending_.empty();
      if (printed) flush_line();
      advance(std::max(0, lines - (printed ? 1 : 0)) * (kCellHeight + kLineSpacing));
      return 3;
    }
    if (p == kGs && c == '!' && (n & 0x88) == 0) {  // bits 4-6 width, bits 0-2 height
      width_mul_ = ((n >> 4) & 7) + 1;
      height_mul_ = (n & 7) + 1;
      return 3;
    }
    if (p == kGs && c == 'V') return cut_command(b);
    if (p == kGs && c == 'v' && n == '0') return raster_command(b);
    return std::nullopt;
  }

  std::optional<std::size_t> cut_command(std::span<const std::uint8_t> b) {
    const std::uint8_t m = b[2];
    std::size_t len = 3;
    int feed = 0;
    if (m == 0 || m == 1 || m == '0' || m == '1') {
      len = 3;
    } else if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
      if (b.size() < 4) return std::nullopt;
      len = 4;
      feed = b[3];
    } else {
      return std::nullopt;
    }
    if (!pending_.empty()) flush_line();
    advance(feed);
    if (doc_.truncated) return len;
    doc_.elements.emplace_back(Cut{y_});
    last_cut_end_ = y_ + kCutThickness;
    y_ += kCutGap;
    ended_by_cut_ = true;
    return len;
  }

  std::optional<std::size_t> raster_command(std::span<const std::uint8_t> b) {
    if (b.size() < 8) return std::nullopt;
    const std::uint8_t m = b[3];
    if (!(m <= 3 || (m >= '0' && m <= '3'))) return std::nullopt;
    Raster r;
    r.scale_x = (m & 1) ? 2 : 1;
    r.scale_y = (m & 2) ? 2 : 1;
    r.bytes_per_row = static_cast<int>(u16_at(b, 4));
    const int announced_rows = static_cast<int>(u16_at(b, 6));
    const std::size_t need = static_cast<std::size_t>(r.bytes_per_row) * announced_rows;
    const std::size_t have = std::min(need, b.size() - 8);
    r.rows = r.bytes_per_row == 0 ? 0 : static_cast<int>(have / r.bytes_per_row);
    if (!pending_.empty()) flush_line();
    const int max_rows = std::max(0, (kMaxHeight - y_) / r.scale_y);
    const bool clipped = r.rows > max_rows;
    r.rows = std::min(r.rows, max_rows);
    r.bits.assign(b.begin() + 8,
                  b.begin() + 8 + static_cast<std::ptrdiff_t>(r.rows) * r.bytes_per_row);
    const int w = r.bytes_per_row * 8 * r.scale_x;
    r.x = align_ == Align::Left     ? 0
          : align_ == Align::Center ? (doc_.width - w) / 2
                                    : doc_.width - w;
    r.x = std::max(0, r.x);
    r.y = y_;
    const int h = r.rows * r.scale_y;
    if (r.rows > 0) doc_.elements.emplace_back(std::move(r));
    y_ += h;
    ended_by_cut_ = false;
    if (have < need) {
      char note[96];
      std::snprintf(note, sizeof note, "[GS v 0: %zu of %zu raster bytes]", have, need);
      add_marker_text(note);
      flush_line();
    }
    if (clipped) truncate();
    return 8 + have;
  }

  std::size_t unknown_command(std::span<const std::uint8_t> b) {
    std::size_t n = skipped_length(b).value_or(std::min<std::size_t>(2, b.size()));
    n = std::min(n, b.size());
    add_marker(b.first(n));
    return n;
  }

  void add_marker(std::span<const std::uint8_t> bytes) { add_marker_text(marker_label(bytes)); }

  void add_marker_text(const std::string& label) {
    for (char ch : label) {
      add_glyph(Glyph{.text = std::string(1, ch), .marker = true});
    }
  }

  void add_glyph(Glyph g) {
    if (used_ + g.width_mul > columns_ && used_ > 0) flush_line();  // wrap at the grid
    if (g.width_mul > columns_) g.width_mul = columns_;
    if (pending_.empty()) line_align_ = align_;
    g.x = used_ * kCellWidth;
    used_ += g.width_mul;
    pending_.push_back(std::move(g));
  }

  /// Prints the line buffer (or feeds one empty line) and moves the paper on.
  void flush_line() {
    if (pending_.empty()) {
      advance(kCellHeight + kLineSpacing);
      return;
    }
    TextLine line;
    int tallest = 1;
    for (const Glyph& g : pending_) tallest = std::max(tallest, g.height_mul);
    line.height = tallest * kCellHeight;
    const int used_dots = used_ * kCellWidth;
    const int shift = line_align_ == Align::Left     ? 0
                      : line_align_ == Align::Center ? (doc_.width - used_dots) / 2
                                                     : doc_.width - used_dots;
    for (Glyph& g : pending_) g.x += shift;
    line.y = y_;
    line.glyphs = std::move(pending_);
    pending_.clear();
    used_ = 0;
    if (y_ + line.height > kMaxHeight) {
      truncate();
      return;
    }
    doc_.elements.emplace_back(std::move(line));
    advance(tallest * kCellHeight + kLineSpacing);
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

  Document doc_;
  int columns_;
  int y_ = 0;
  Align align_ = Align::Left;
  Align line_align_ = Align::Left;
  bool bold_ = false;
  int width_mul_ = 1;
  int height_mul_ = 1;
  std::vector<Glyph> pending_;
  int used_ = 0;  // grid columns taken on the pending line
  bool ended_by_cut_ = false;
  int last_cut_end_ = 0;
};

}  // namespace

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

Document interpret_escpos(std::span<const std::uint8_t> job, int width_dots) {
  return Interpreter(width_dots).run(job);
}

}  // namespace norvo::virtual_printer
