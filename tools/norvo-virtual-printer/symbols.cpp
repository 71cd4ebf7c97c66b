/*
 * Encodes barcode data with zint and returns the modules as one byte each. The linear, QR and
 * PDF417 functions choose the symbology and check or adapt the input, then call encode, which
 * creates the zint symbol, applies their options through a callback, encodes and copies the
 * matrix. The zint symbol lives only inside encode. Failures come back as an error text, from a
 * check here or from zint.
 */
#include "symbols.hpp"

#include <zint.h>

#include <memory>
#include <mutex>

namespace norvo::virtual_printer {
namespace {

struct SymbolFree {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using SymbolPtr = std::unique_ptr<zint_symbol, SymbolFree>;

/// Runs zint and copies its module matrix out.
Result<SymbolModules> encode(int symbology, const std::string& data,
                             void (*configure)(zint_symbol*, const void*), const void* arg) {
  if (data.empty()) return err("no data");
  SymbolPtr s(ZBarcode_Create());
  if (!s) return err("out of memory");
  s->symbology = symbology;
  // Takes the data as raw bytes, not as UTF-8 to be converted.
  s->input_mode = DATA_MODE;
  s->output_options = BARCODE_NO_QUIET_ZONES;
  // Runs after the common settings and before encoding, the only point where options take effect.
  if (configure) configure(s.get(), arg);
  const int rc = ZBarcode_Encode(s.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
  // Codes below ZINT_ERROR are warnings, and the symbol is still usable.
  if (rc >= ZINT_ERROR) return err(s->errtxt);
  SymbolModules m;
  m.columns = s->width;
  m.rows = s->rows;
  m.dark.resize(static_cast<std::size_t>(m.columns) * m.rows);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.columns; ++c) {
      // zint packs eight modules to a byte, lowest bit first: column 10 is bit 2 of byte 1.
      m.dark[static_cast<std::size_t>(r) * m.columns + c] =
          (s->encoded_data[r][c >> 3] >> (c & 7)) & 1;
    }
  }
  m.text = reinterpret_cast<const char*>(s->text);
  return m;
}

}  // namespace

const char* linear_name(Linear type) {
  switch (type) {
    case Linear::UpcA:
      return "UPC-A";
    case Linear::UpcE:
      return "UPC-E";
    case Linear::Ean13:
      return "EAN13";
    case Linear::Ean8:
      return "EAN8";
    case Linear::Code39:
      return "CODE39";
    case Linear::Itf:
      return "ITF";
    case Linear::Codabar:
      return "CODABAR";
    case Linear::Code93:
      return "CODE93";
    case Linear::Code128:
      return "CODE128";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

Result<SymbolModules> encode_linear(Linear type, const std::string& data) {
  int symbology = BARCODE_CODE128;
  switch (type) {
    case Linear::UpcA:
      symbology = BARCODE_UPCA;
      break;
    case Linear::UpcE:
      symbology = BARCODE_UPCE;
      break;
    case Linear::Ean13:
    case Linear::Ean8:
      symbology = BARCODE_EANX;
      break;
    case Linear::Code39:
      symbology = BARCODE_CODE39;
      break;
    case Linear::Itf:
      symbology = BARCODE_C25INTER;
      break;
    case Linear::Codabar:
      symbology = BARCODE_CODABAR;
      break;
    case Linear::Code93:
      symbology = BARCODE_CODE93;
      break;
    case Linear::Code128:
      symbology = BARCODE_CODE128;
      break;
  }
  std::string d = data;
  // `*AB*` becomes `AB`. The size test keeps a lone `*` from counting as both ends; `**` becomes
  // empty and encode refuses it.
  if (type == Linear::Code39 && d.size() >= 2 && d.front() == '*' && d.back() == '*') {
    d = d.substr(1, d.size() - 2);  // the printer draws the start and stop characters itself
  }
  // zint picks the EAN variant from the digit count, so without this an 8-digit Ean13 would come
  // out as EAN-8. The shorter length lacks the check digit.
  if ((type == Linear::Ean13 && d.size() != 12 && d.size() != 13) ||
      (type == Linear::Ean8 && d.size() != 7 && d.size() != 8)) {
    return err("wrong number of digits");
  }
  // ITF codes digits in pairs; zint would put a zero in front of an odd count instead of failing.
  if (type == Linear::Itf && d.size() % 2 != 0) return err("odd number of digits");
  auto m = encode(symbology, d, nullptr, nullptr);
  if (!m) return m;
  // zint reports one row; EAN/UPC guard bars are drawn with it (no separate rows needed).
  if (m->rows > 1) {
    // Modules are stored row by row, so cutting to `columns` entries keeps exactly the first row.
    m->rows = 1;
    m->dark.resize(static_cast<std::size_t>(m->columns));
  }
  return m;
}

Result<SymbolModules> encode_qr(const std::string& data, int ecc, bool micro) {
  if (micro && ecc > 2) return err("Micro QR has no level H");
  // zint counts levels from 1, so L goes from 0 to 1 and H from 3 to 4. Passing the parameter's
  // address works because encode calls the callback before it returns.
  return encode(
      micro ? BARCODE_MICROQR : BARCODE_QRCODE, data,
      [](zint_symbol* s, const void* a) { s->option_1 = *static_cast<const int*>(a) + 1; }, &ecc);
}

Result<SymbolModules> encode_pdf417(const std::string& data, int columns, int ecc, bool truncated) {
  struct Opts {
    int columns, ecc;
  } opts{columns, ecc};
  // The callback is a plain function pointer and cannot capture, so both values travel in `opts`.
  auto m = encode(
      truncated ? BARCODE_PDF417COMP : BARCODE_PDF417, data,
      [](zint_symbol* s, const void* a) {
        const auto* o = static_cast<const Opts*>(a);
        s->option_1 = o->ecc;
        s->option_2 = o->columns;
      },
      &opts);
  return m;
}

}  // namespace norvo::virtual_printer
