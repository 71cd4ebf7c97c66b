#pragma once
// Draws an interpreted job as a thermal receipt image (Cairo + Pango) and writes it as PNG.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "escpos_document.hpp"
#include "lib/result.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace norvo::virtual_printer {

/// A rendered receipt: white paper, black ink, grey marker boxes and cut gaps.
class Receipt {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  /// Luminance of one dot, 0 (black) to 255 (white).
  std::uint8_t grey(int x, int y) const;
  /// The image as an 8-bit RGB PNG (written by the printer with replace_file).
  Result<std::vector<std::uint8_t>> png() const;

 private:
  friend Result<Receipt> render_document(const Document& doc);
  struct SurfaceFree {
    void operator()(cairo_surface_t* s) const;
  };
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface_;
  int width_ = 0;
  int height_ = 0;
};

/// Draws a document. Fails only when the image cannot be allocated. Safe to call from any
/// thread: drawing is serialised, because the font machinery is shared.
Result<Receipt> render_document(const Document& doc);

/// Interprets and draws a job for a paper width of `width_dots` (576 or 384).
Result<Receipt> render_job(std::span<const std::uint8_t> job, int width_dots,
                           TextEncoding encoding = TextEncoding::CodeTables);

}  // namespace norvo::virtual_printer
