// Two-dimensional codes: GS ( k QR code and PDF417.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Keeps the settings and data of a QR code and a PDF417 symbol, and draws the symbol when the
// print function arrives. symbol_2d() picks the state by the code type and changes one setting for
// each call; a value out of range returns false and leaves the old one. print_2d() turns the
// stored state into modules through a cache, scales them to dots and hands them to place_block().
bool Interpreter::symbol_2d(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return false;
  const std::uint8_t cn = p[0], fn = p[1];
  if (cn != 48 && cn != 49) return false;
  Symbol2d& s = cn == 49 ? qr_ : pdf_;
  // A parameter that is absent reads as 0, which the range checks below then reject.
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
        // The digits '0' to '3' become levels 0 to 3.
        s.ecc = n - 48;
        return true;
      case 80:
        // Printing does not clear the data, so a second print function repeats the symbol.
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
      // Only the form led by '0' sets a level: n2 = 53 gives 5. Everything else is kept as -1, and
      // the encoder receives that.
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

bool Interpreter::print_2d(Symbol2d& s, bool qr) {
  const char* what = qr ? "QR code" : "PDF417";
  new_block();
  if (!s.stored) return refuse(what, "", "no data stored");
  // The module and row sizes are left out of the key because they only scale the drawing. The data
  // comes last, after numeric fields, so its bytes cannot be mistaken for a separator.
  const std::string key = std::string(qr ? "q" : "p") + std::to_string(s.model) + "/" +
                          std::to_string(s.ecc) + "/" + std::to_string(s.columns) + "/" +
                          std::to_string(s.truncated) + "/" + s.data;
  auto cached = symbols_.find(key);
  if (cached == symbols_.end()) {
    // The limit counts distinct symbols. One already in the cache can still be printed after it is
    // reached.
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
  // A PDF417 row is taller than a module is wide: module 3 with row_mul 3 gives 9 dots, so y = 20
  // falls in row 2.
  const int mh = qr ? s.module : s.module * s.row_mul;
  const int width = m.columns * mw;
  if (width > area()) return refuse(what, s.data, "wider than the print area");
  Raster r;
  // The cap bounds the allocation; place_block() then clips to the paper that is left.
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

}  // namespace norvo::virtual_printer::detail
