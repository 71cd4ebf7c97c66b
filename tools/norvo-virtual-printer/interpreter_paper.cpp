// Paper handling: cuts, drawer pulses and the buzzer.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Ends a receipt with a full or partial cut, and records events such as a drawer pulse or a beep.
// Both print the waiting line first when they leave a mark on the paper, and stop once the
// document is truncated. cut_command() maps the mode to cut(), with a feed before the cut in the
// modes that carry one.
bool Interpreter::cut_command(std::span<const std::uint8_t> b) {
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

void Interpreter::cut(bool partial, int feed) {
  new_block();
  // The feed may run into the height limit, and then no cut is recorded.
  advance(feed);
  if (doc_.truncated) return;
  doc_.elements.emplace_back(Cut{y_, partial});
  doc_.transcript.push_back(partial ? "[partial cut]" : "[cut]");
  image_line_ = -1;
  last_cut_end_ = y_ + kCutThickness;
  // y_ moves directly because advance() would clear the flag that is set next.
  y_ += kCutGap;
  ended_by_cut_ = true;
}

void Interpreter::event(const std::string& label) {
  if (!settings_.markers_on_paper) {  // a drawer pulse or a beep leaves no ink
    note_line(label);
    return;
  }
  new_block();
  // Events count against the glyph limit, so a stream of them cannot grow the document without
  // end.
  if (y_ + kCellHeight > kMaxHeight || ++glyphs_ > kMaxGlyphs) {
    truncate();
    return;
  }
  doc_.elements.emplace_back(Event{y_, kCellHeight, label});
  doc_.transcript.push_back(label);
  image_line_ = -1;
  advance(kCellHeight + kLineSpacing);
}

}  // namespace norvo::virtual_printer::detail
