#pragma once
// The ESC/POS interpreter of the virtual printer: job bytes in, a laid-out receipt out.
// Pure arithmetic in printer dots (Font A 12 x 24, Font B 9 x 17); no drawing here.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace norvo::virtual_printer {

inline constexpr int kCellWidth = 12;   // Font A: dots per character column
inline constexpr int kCellHeight = 24;  // Font A: dots per character row at normal size
inline constexpr int kFontBWidth = 9;   // Font B
inline constexpr int kFontBHeight = 17;
inline constexpr int kLineSpacing = 6;    // default pitch is 30 dots: 24 + 6
inline constexpr int kCutGap = 32;        // space between two paper pieces after a cut
inline constexpr int kCutThickness = 2;   // the dashed cut line
inline constexpr int kMaxHeight = 20000;  // longest receipt drawn, in dots
inline constexpr int kMaxGlyphs = 60000;  // characters drawn per job, whatever the spacing
inline constexpr std::size_t kMaxRasterBytes = 16u << 20;  // image bytes kept per job
inline constexpr int kMaxSymbolEncodes = 256;              // distinct 2D symbols encoded per job

/// One character on a text line, or one character of a marker box.
struct Glyph {
  std::string text;  // UTF-8 of one code point
  int x = 0;         // dots from the left edge of the paper
  int cell_w = kCellWidth;
  int cell_h = kCellHeight;
  int width_mul = 1;
  int height_mul = 1;
  bool bold = false;
  int underline = 0;  // 0, 1 or 2 dots
  bool reverse = false;
  bool upside_down = false;
  bool rotated = false;  // 90 degrees clockwise
  bool marker = false;   // part of a "[1B 74 10]" marker box
  int width() const { return cell_w * width_mul; }
};

/// One printed line; glyphs sit on its bottom edge.
struct TextLine {
  int y = 0;
  int height = kCellHeight;
  std::vector<Glyph> glyphs;
};

/// Dots: bit 1 is a black dot, most significant bit leftmost.
struct Raster {
  int x = 0;
  int y = 0;
  int bytes_per_row = 0;
  int width = 0;  // dots per row before scaling (the last byte may be partly used)
  int rows = 0;
  int scale_x = 1;
  int scale_y = 1;
  std::vector<std::uint8_t> bits;  // rows * bytes_per_row
};

/// A paper cut at `y`; the paper after it is a new piece.
struct Cut {
  int y = 0;
  bool partial = false;
};

/// Something the printer does that leaves no ink: a drawer pulse, the buzzer.
struct Event {
  int y = 0;
  int height = kCellHeight;
  std::string label;
};

using Element = std::variant<TextLine, Raster, Cut, Event>;

struct Document {
  int width = 576;  // paper width in dots
  int height = 1;   // dots; ends at the last cut when nothing follows it
  std::vector<Element> elements;
  bool truncated = false;  // the job was longer than the printer draws
  /// The receipt as text, one entry per printed line, with short markers for everything else.
  std::vector<std::string> transcript;
};

/// How the printer reads text bytes: its code tables (the factory setting), or UTF-8 for
/// printers configured that way.
enum class TextEncoding { CodeTables, Utf8 };

/// Number of Font A columns for a paper width (48 at 576 dots, 32 at 384).
inline int columns_for(int width_dots) {
  return width_dots / kCellWidth;
}

/// How the printer is set up: paper, how it reads text at power-on, and whether the marks for
/// what leaves no ink are drawn on the receipt picture too.
struct PrinterSettings {
  int width_dots = 576;
  TextEncoding encoding = TextEncoding::CodeTables;
  /// Off: unknown commands, ignored bytes, refusals, drawer pulses and the buzzer are in the
  /// transcript only, and the picture is what the paper shows. On: they are also drawn, as grey
  /// boxes (commands) and framed boxes (drawer, buzzer), taking room on the paper.
  bool markers_on_paper = false;
};

/// Interprets a whole job as a thermal printer just switched on does, and prints a line left
/// without its line feed at the end (marked). Never fails: unknown commands and bytes that
/// print nothing are never silently dropped; they are named in the transcript.
Document interpret_escpos(std::span<const std::uint8_t> job, int width_dots,
                          TextEncoding encoding = TextEncoding::CodeTables);
Document interpret_escpos(std::span<const std::uint8_t> job, const PrinterSettings& settings);

/// The transcript as one UTF-8 text, each line ended by '\n'.
std::string transcript_text(const Document& doc);

/// The marker label of unknown bytes, e.g. "[1B 74 10]"; long runs are shortened.
std::string marker_label(std::span<const std::uint8_t> bytes);

}  // namespace norvo::virtual_printer
