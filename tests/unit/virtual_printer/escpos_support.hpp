/*
 * Builds byte streams for a receipt printer, runs them through the interpreter and renderer, and
 * measures the outcome. A test joins command constants and text into one job, then renders it to
 * get both the interpreted document and the drawn receipt. Text checks read the document's lines
 * and glyphs, while layout checks scan the receipt for dark dots.
 */
#pragma once
// Helpers of the interpreter and renderer tests: jobs from parts, rendering, and ink.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "escpos_document.hpp"
#include "receipt_render.hpp"

namespace norvo::virtual_printer {

using Bytes = std::vector<std::uint8_t>;

// Parts are joined in order with nothing between them: kInit, text("A"), kLf gives 1B 40 41 0A.
inline Bytes job(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline const Bytes kInit = {0x1B, 0x40};
inline const Bytes kLf = {0x0A};
inline const Bytes kBold = {0x1B, 0x45, 0x01};
inline const Bytes kCentre = {0x1B, 0x61, 0x01};
inline const Bytes kRight = {0x1B, 0x61, 0x02};
inline const Bytes kCut = {0x1D, 0x56, 0x00};
inline Bytes size(std::uint8_t n) {
  return {0x1D, 0x21, n};
}

/// Bounding box and amount of dark dots (grey below 128) in rows [y0, y1).
struct Ink {
  int count = 0;
  // The inverted start values let the first dark dot set every bound. With count 0 the box is
  // meaningless and width() is negative, so check count first.
  int min_x = INT_MAX, max_x = -1, min_y = INT_MAX, max_y = -1;
  int width() const { return max_x - min_x + 1; }
  int height() const { return max_y - min_y + 1; }
  double centre_x() const { return (min_x + max_x) / 2.0; }
};

// Rows are clamped to the receipt, but the box keeps whole-receipt coordinates, not ones relative
// to y0.
inline Ink ink(const Receipt& r, int y0 = 0, int y1 = INT_MAX) {
  Ink k;
  for (int y = std::max(0, y0); y < std::min(r.height(), y1); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      if (r.grey(x, y) >= 128) continue;
      ++k.count;
      k.min_x = std::min(k.min_x, x), k.max_x = std::max(k.max_x, x);
      k.min_y = std::min(k.min_y, y), k.max_y = std::max(k.max_y, y);
    }
  }
  return k;
}

struct Rendered {
  Document doc;
  Receipt receipt;
};

inline Rendered render(const Bytes& b, int width = 576,
                       TextEncoding encoding = TextEncoding::CodeTables) {
  Document doc = interpret_escpos(b, width, encoding);
  auto r = render_document(doc);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // The document is moved out only after rendering has used it.
  return {std::move(doc), std::move(r).value()};
}

/// The same with markers drawn on the paper too.
inline Rendered render_with_markers(const Bytes& b, int width = 576) {
  Document doc =
      interpret_escpos(b, PrinterSettings{.width_dots = width, .markers_on_paper = true});
  auto r = render_document(doc);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return {std::move(doc), std::move(r).value()};
}

// Returns copies in document order, skipping other element kinds.
inline std::vector<TextLine> lines_of(const Document& d) {
  std::vector<TextLine> out;
  for (const auto& e : d.elements) {
    if (const auto* l = std::get_if<TextLine>(&e)) out.push_back(*l);
  }
  return out;
}

// Picks either marker glyphs or ordinary ones, never both.
inline std::string text_of(const TextLine& l, bool markers) {
  std::string s;
  for (const Glyph& g : l.glyphs) {
    if (g.marker == markers) s += g.text;
  }
  return s;
}

}  // namespace norvo::virtual_printer
