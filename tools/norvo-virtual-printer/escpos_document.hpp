#pragma once
// The ESC/POS interpreter of the virtual printer: job bytes in, a laid-out receipt out.
// Pure arithmetic on a fixed character grid (Font A, 12 x 24 dots); no drawing here.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace norvo::virtual_printer {

inline constexpr int kCellWidth = 12;     // dots per grid column
inline constexpr int kCellHeight = 24;    // dots per character row at normal size
inline constexpr int kLineSpacing = 6;    // dots between two text lines (30-dot pitch)
inline constexpr int kCutGap = 32;        // space between two paper pieces after a cut
inline constexpr int kCutThickness = 2;   // the dashed cut line
inline constexpr int kMaxHeight = 20000;  // longest receipt drawn, in dots

/// One cell run on a text line: a character, or one character of an unknown-command marker.
struct Glyph {
  std::string text;  // UTF-8 of one code point
  int x = 0;         // dots from the left edge of the paper
  int width_mul = 1;
  int height_mul = 1;
  bool bold = false;
  bool marker = false;  // part of a "[1B 74 10]" marker box
};

/// One printed line; glyphs sit on its bottom edge.
struct TextLine {
  int y = 0;
  int height = kCellHeight;
  std::vector<Glyph> glyphs;
};

/// A GS v 0 raster: bit 1 is a black dot, most significant bit leftmost.
struct Raster {
  int x = 0;
  int y = 0;
  int bytes_per_row = 0;
  int rows = 0;
  int scale_x = 1;
  int scale_y = 1;
  std::vector<std::uint8_t> bits;  // rows * bytes_per_row
};

/// A paper cut at `y`; the paper after it is a new piece.
struct Cut {
  int y = 0;
};

using Element = std::variant<TextLine, Raster, Cut>;

struct Document {
  int width = 576;  // paper width in dots
  int height = 1;   // dots; ends at the last cut when nothing follows it
  std::vector<Element> elements;
  bool truncated = false;  // the job was longer than kMaxHeight dots
};

/// Number of grid columns for a paper width (48 at 576 dots, 32 at 384).
inline int columns_for(int width_dots) {
  return width_dots / kCellWidth;
}

/// Interprets a whole job as a thermal printer does. Never fails: unknown commands and invalid
/// UTF-8 become visible marks, never silently dropped.
Document interpret_escpos(std::span<const std::uint8_t> job, int width_dots);

/// The marker label of unknown bytes, e.g. "[1B 74 10]"; long runs are shortened.
std::string marker_label(std::span<const std::uint8_t> bytes);

}  // namespace norvo::virtual_printer
