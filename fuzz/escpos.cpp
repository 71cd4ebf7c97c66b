// The virtual printer's ESC/POS interpreter on arbitrary job bytes, at both paper widths.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "escpos_document.hpp"

namespace vp = norvo::virtual_printer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> job(data, size);
  for (int width : {576, 384}) {
    vp::Document doc = vp::interpret_escpos(job, width);
    if (doc.height < 1 || doc.height > vp::kMaxHeight + vp::kCellHeight * 16) __builtin_trap();
    for (const vp::Element& element : doc.elements) {
      if (const auto* raster = std::get_if<vp::Raster>(&element)) {
        auto expected = static_cast<std::size_t>(raster->rows) *
                        static_cast<std::size_t>(raster->bytes_per_row);
        if (raster->bits.size() != expected) __builtin_trap();
      }
    }
  }
  return 0;
}
