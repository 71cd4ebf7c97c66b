#pragma once
// The ESC/POS interpreter's state machine, shared by the files that implement its command
// groups (interpreter_*.cpp). Not part of the printer's public interface.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "code_pages.hpp"
#include "escpos_document.hpp"
#include "lib/result.hpp"
#include "symbols.hpp"

namespace norvo::virtual_printer::detail {

inline constexpr int kDefaultPitch = kCellHeight + kLineSpacing;
// Bytes of an unfinished command kept for the next job; a longer one is shown and dropped.
inline constexpr std::size_t kMaxHeldBytes = kMaxRasterBytes;

enum class Align { Left, Center, Right };

inline bool is_on(std::uint8_t n) {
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

/// What happens at the end of a job's bytes: the printer is switched off (an unterminated
/// line is printed, marked; a command cut short is shown), or it waits for the next job.
enum class JobEnd { Flush, Wait };

/// The printer's state: settings that last until `ESC @`, and the paper of the job being read.
class Interpreter {
 public:
  explicit Interpreter(const PrinterSettings& settings)
      : settings_(settings), utf8_(settings.encoding == TextEncoding::Utf8) {
    doc_.width = settings.width_dots;
    reset();
  }

  /// Reads one job onto a new piece of paper.
  Document print(std::span<const std::uint8_t> job, JobEnd end);

 private:
  void reset();
  /// Starts a new piece of paper; the settings stay.
  void new_document();
  /// Something the printer ignored or did not know: in the transcript, on the paper only when
  /// the settings ask for markers there.
  void note(const std::string& label);
  /// A note on a line of its own (a refusal, a drawer pulse); inline on a pending line.
  void note_line(const std::string& label);
  /// The notes met since the last printed line, as one transcript line.
  void emit_notes_line();

  /// Handles the command or character at the start of b; returns the bytes consumed.
  std::size_t step(std::span<const std::uint8_t> b);

  /// Executes one complete command; false for one this printer does not know (shown as a
  /// marker by the caller).
  bool command(std::span<const std::uint8_t> b);
  bool esc(std::span<const std::uint8_t> b);
  bool gs(std::span<const std::uint8_t> b);
  bool fs(std::span<const std::uint8_t> b);
  bool dle(std::span<const std::uint8_t> b);
  bool set_underline(std::uint8_t n);
  /// FS ( C after its length: fn 48 selects code tables or UTF-8 until ESC @.
  bool character_encoding(std::span<const std::uint8_t> p);

  void fit_area() { area_width_ = std::min(area_width_, doc_.width - left_margin_); }
  int area() const { return std::max(1, std::min(area_width_, doc_.width - left_margin_)); }
  int char_width() const;
  void set_position(int dots);
  void tab();

  // --- text --------------------------------------------------------------------------------

  void add_char(std::string text);

  void add_marker(std::span<const std::uint8_t> bytes) { note(marker_label(bytes)); }

  void add_marker_text(const std::string& label);
  void add_glyph(Glyph g, int spacing);
  void line_start();

  /// Prints the line buffer (or feeds one empty line) and moves the paper on by the line
  /// pitch, or by `feed` dots (ESC J).
  void flush_line(std::optional<int> feed = std::nullopt);

  /// The pending line as text: characters at their Font A column, notes where they were met,
  /// images as one marker. True when the line was only an image band.
  bool record_line_transcript(int shift);

  /// "[image WxH]", one per image command; `ESC *` bands printed one under the other are one
  /// picture sent in bands.
  void image_transcript(int w, int h, int y, bool band);
  void feed_lines(int lines);
  void advance(int dots);
  void truncate();

  /// Ends any pending line before a block (image, barcode, cut) that starts on a new line.
  void new_block();

  /// Places a block of dots on its own, aligned in the print area; the paper moves past it.
  void place_block(Raster r, const std::string& transcript);
  bool spend(std::size_t bytes);

  /// Row-major dots cut to the paper: at most `max_dots` wide.
  static void crop_width(Raster& r, int max_dots);

  // --- paper handling ---------------------------------------------------------------------

  bool cut_command(std::span<const std::uint8_t> b);
  void cut(bool partial, int feed);
  void event(const std::string& label);

  // --- images -----------------------------------------------------------------------------

  bool raster_command(std::span<const std::uint8_t> b, std::size_t have);

  /// GS v 0 whose data the job does not hold: the rows present, then a marker.
  std::size_t partial_raster(std::span<const std::uint8_t> b);

  /// ESC * m nL nH: one band of columns, printed on the current line.
  bool bit_image(std::span<const std::uint8_t> b);

  /// GS ( L and GS 8 L after their length: m fn parameters.
  bool graphics(std::span<const std::uint8_t> p);

  // --- barcodes ---------------------------------------------------------------------------

  bool barcode(std::span<const std::uint8_t> b);

  /// Human-readable text of a barcode, centred under (or over) the bars at [x, x + w).
  void hri_line(const std::string& text, int x, int w);
  int block_x(int w) const;
  bool refuse(const std::string& what, const std::string& data, const std::string& why);

  // --- two-dimensional codes --------------------------------------------------------------

  bool symbol_2d(std::span<const std::uint8_t> p);
  bool print_2d(Symbol2d& s, bool qr);
  PrinterSettings settings_;
  Document doc_;
  bool utf8_;
  std::vector<std::uint8_t> held_;  // the start of a command the last job ended inside
  struct Note {
    int x;  // where on the pending line it was met
    std::string label;
  };
  std::vector<Note> notes_;  // notes met on the pending line
  JobEnd end_ = JobEnd::Flush;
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

}  // namespace norvo::virtual_printer::detail
