// Text: characters on the line buffer, printing lines, feeds, blocks of dots.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Builds lines from characters and small images, then prints them onto the paper and into the
// transcript. add_glyph() collects items with an x relative to the line and wraps when the area is
// full; flush_line() aligns them, writes the transcript, moves them into the document and feeds.
// Blocks such as barcodes skip the line buffer: new_block() empties it, and place_block() draws at
// y_. advance(), spend() and add_glyph() enforce the height, raster and glyph limits through
// truncate().
void Interpreter::add_char(std::string text) {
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

void Interpreter::add_marker_text(const std::string& label) {
  for (char ch : label) add_glyph(Glyph{.text = std::string(1, ch), .marker = true}, 0);
}

void Interpreter::add_glyph(Glyph g, int spacing) {
  if (++glyphs_ > kMaxGlyphs) {
    truncate();
    return;
  }
  // The used_ > 0 test lets a glyph wider than the whole area sit alone on a line instead of
  // wrapping forever.
  if (used_ + g.width() > area() && used_ > 0) flush_line();  // wrap at the print area
  while (g.width() > area() && g.width_mul > 1) --g.width_mul;
  if (pending_.empty() && pending_images_.empty()) line_start();
  g.x = used_;
  used_ += g.width() + spacing;
  pending_.push_back(std::move(g));
}

void Interpreter::line_start() {
  // Alignment and direction are taken when the line starts; a change halfway through applies from
  // the next line.
  line_align_ = align_;
  line_upside_down_ = upside_down_;
}

void Interpreter::flush_line(std::optional<int> feed) {
  if (pending_.empty() && pending_images_.empty()) {
    // An empty line still feeds, and is the moment for waiting notes to be written.
    emit_notes_line();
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
  // This must run before the loop below, because it adds the shift itself to the line-relative
  // positions.
  const bool band = record_line_transcript(shift);
  TextLine line;
  line.y = y_;
  line.height = tallest;
  for (Glyph& g : pending_) {
    // A print area narrower than one character widens to the right, within the paper.
    g.x = std::max(0, std::min(g.x + shift, doc_.width - g.width()));
    // Turns the line around the paper's middle: on 576 dots, a glyph 12 wide at x = 0 moves to
    // 564.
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
    // Everything on the line shares a bottom edge: beside an item 48 dots high, a 24-dot image
    // starts 24 lower.
    r.y = y_ + tallest - r.rows * r.scale_y;
    doc_.elements.emplace_back(std::move(r));
  }
  // A line printer cannot print backwards: printing the line fed the paper past it.
  advance(std::max(feed.value_or(pitch_), tallest));
  // Remembers where the paper stands after an image-only line, so that the next band can tell
  // whether it follows without a gap.
  if (band) image_end_ = y_;
}

bool Interpreter::record_line_transcript(int shift) {
  std::string s;
  int col = 0;
  std::vector<std::pair<int, const Glyph*>> order;
  // Pointers into pending_ stay valid here because the caller empties it only after this returns.
  for (const Glyph& g : pending_) order.emplace_back(g.x, &g);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t next_note = 0;
  for (const auto& [x, g] : order) {
    // Dots become text columns: with 12-dot cells, x = 24 and a shift of 12 give column 3.
    const int want = (x + shift) / kCellWidth;
    for (; col < want; ++col) s += ' ';
    // A note takes no room on the paper: it sits before the character it came before.
    for (; next_note < notes_.size() && notes_[next_note].x <= x; ++next_note) {
      s += notes_[next_note].label;
    }
    s += g->text;
    // A wide character covers several columns; the next one follows it without a gap.
    col = std::max(col + 1, (x + shift + g->width()) / kCellWidth);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Notes placed after the last character go on after the trailing blanks were removed.
  for (; next_note < notes_.size(); ++next_note) s += notes_[next_note].label;
  notes_.clear();
  if (!pending_images_.empty()) {
    int w = 0, h = 0;
    for (const Raster& r : pending_images_) {
      w += r.width * r.scale_x;
      h = std::max(h, r.rows * r.scale_y);
    }
    // Only a line with neither text nor notes counts as a band of a larger picture.
    if (s.empty()) {
      image_transcript(w, h, y_, true);
      return true;
    }
    s += " [image " + std::to_string(w) + "x" + std::to_string(h) + "]";
  }
  doc_.transcript.push_back(std::move(s));
  image_line_ = -1;
  return false;
}

void Interpreter::image_transcript(int w, int h, int y, bool band) {
  // Drivers send tall pictures as strips. A strip joins the previous entry only if that is still
  // the last transcript line, the width matches and it starts where the last one ended: three
  // strips of 200x24 become one "[image 200x72]".
  if (band && image_line_ >= 0 && image_line_ == static_cast<int>(doc_.transcript.size()) - 1 &&
      image_w_ == w && image_end_ == y) {
    image_h_ += h;
  } else {
    doc_.transcript.emplace_back();
    // A placed block stores -1, so no later strip can be merged into it.
    image_line_ = band ? static_cast<int>(doc_.transcript.size()) - 1 : -1;
    image_w_ = w;
    image_h_ = h;
  }
  doc_.transcript.back() =
      "[image " + std::to_string(image_w_) + "x" + std::to_string(image_h_) + "]";
}

void Interpreter::feed_lines(int lines) {
  const bool printed = !pending_.empty() || !pending_images_.empty();
  if (printed) flush_line();
  // Printing the waiting line already fed the paper once: 3 lines with text pending are one flush
  // and two more pitches.
  advance(std::max(0, lines - (printed ? 1 : 0)) * pitch_);
}

void Interpreter::advance(int dots) {
  // A zero feed returns early so that it does not clear ended_by_cut_.
  if (dots <= 0) return;
  y_ += dots;
  ended_by_cut_ = false;
  if (y_ > kMaxHeight) truncate();
}

void Interpreter::truncate() {
  // Sets the flag and holds y_ at the limit; callers must return by themselves.
  doc_.truncated = true;
  y_ = std::min(y_, kMaxHeight);
}

void Interpreter::new_block() {
  if (!pending_.empty() || !pending_images_.empty()) {
    flush_line();
  } else {
    emit_notes_line();
  }
}

// Draws a raster as a block of its own at y_. Callers empty the line with new_block() first, since
// this does not check for pending text.
void Interpreter::place_block(Raster r, const std::string& transcript) {
  if (!spend(r.bits.size())) return;
  const int w = r.width * r.scale_x;
  const int h = r.rows * r.scale_y;
  r.x = block_x(w);
  r.y = y_;
  // Room is counted in source rows: 100 dots left at double height hold 50.
  const int room = std::max(0, (kMaxHeight - y_) / r.scale_y);
  const bool clipped = r.rows > room;
  if (clipped) {
    r.rows = room;
    // The bits are cut with the rows so that the two keep matching.
    r.bits.resize(static_cast<std::size_t>(r.rows) * r.bytes_per_row);
  }
  if (transcript.empty()) {
    // An empty transcript means a plain picture, described by its size before clipping.
    image_transcript(w, h, y_, false);
  } else {
    doc_.transcript.push_back(transcript);
    image_line_ = -1;
  }
  if (r.rows > 0) doc_.elements.emplace_back(std::move(r));
  y_ += std::min(h, room * r.scale_y);
  ended_by_cut_ = false;
  if (clipped) truncate();
}

bool Interpreter::spend(std::size_t bytes) {
  // The sum includes refused rasters and is not given back, so once over the budget later ones are
  // refused too.
  raster_bytes_ += bytes;
  if (raster_bytes_ <= kMaxRasterBytes) return true;
  truncate();
  return false;
}

void Interpreter::crop_width(Raster& r, int max_dots) {
  // Whole bytes are kept: 380 dots need 48 bytes, and at double width 190 source dots need 24.
  const int keep = std::clamp((max_dots / r.scale_x + 7) / 8, 0, r.bytes_per_row);
  if (keep == r.bytes_per_row) return;
  // Rows are packed again because their stride shrinks; cutting the buffer's end would lose rows
  // instead of columns.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(keep) * r.rows);
  for (int row = 0; row < r.rows; ++row) {
    std::copy_n(r.bits.begin() + static_cast<std::ptrdiff_t>(row) * r.bytes_per_row, keep,
                out.begin() + static_cast<std::ptrdiff_t>(row) * keep);
  }
  r.bits = std::move(out);
  r.bytes_per_row = keep;
  r.width = std::min(r.width, keep * 8);
}

}  // namespace norvo::virtual_printer::detail
