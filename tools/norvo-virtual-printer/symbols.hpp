#pragma once
// Barcodes and two-dimensional codes as printed dots, encoded by zint.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace norvo::virtual_printer {

/// A symbol's modules, one byte per module (1 = dark), row by row.
struct SymbolModules {
  int columns = 0;
  int rows = 0;
  std::vector<std::uint8_t> dark;  // rows * columns
  std::vector<int> row_heights;    // in modules, for stacked symbols; empty means all 1
  std::string text;                // the human-readable text, for linear barcodes
};

enum class Linear { UpcA, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128 };

/// Name of a linear symbology as the transcript shows it, e.g. "EAN13".
const char* linear_name(Linear type);

/// Encodes the data bytes of `GS k` (CODE128 here with code sets of zint's choosing: the
/// printer draws CODE128 with encode_code128, in the sets sent); fails with
/// zint's reason when a printer would refuse the data.
Result<SymbolModules> encode_linear(Linear type, const std::string& data);

/// QR code, model 2 (or Micro QR with `micro`); `ecc` 0..3 for L, M, Q, H; data taken as bytes.
Result<SymbolModules> encode_qr(const std::string& data, int ecc, bool micro = false);

/// PDF417; `columns` 0 for automatic, `ecc` -1 for automatic.
Result<SymbolModules> encode_pdf417(const std::string& data, int columns, int ecc, bool truncated);

}  // namespace norvo::virtual_printer
