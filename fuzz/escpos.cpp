// The virtual printer's ESC/POS interpreter on arbitrary job bytes: both paper widths, both text
// encodings, and the status scanner that reads the same bytes while they arrive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "escpos_document.hpp"
#include "escpos_frame.hpp"
#include "status.hpp"

namespace vp = norvo::virtual_printer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> job(data, size);
  for (int width : {576, 384}) {
    for (auto encoding : {vp::TextEncoding::CodeTables, vp::TextEncoding::Utf8}) {
      vp::Document doc = vp::interpret_escpos(job, width, encoding);
      if (doc.height < 1 || doc.height > vp::kMaxHeight) __builtin_trap();
      std::size_t glyphs = 0, raster_bytes = 0;
      for (const vp::Element& element : doc.elements) {
        if (const auto* raster = std::get_if<vp::Raster>(&element)) {
          auto expected = static_cast<std::size_t>(raster->rows) *
                          static_cast<std::size_t>(raster->bytes_per_row);
          if (raster->bits.size() != expected) __builtin_trap();
          if (raster->width > raster->bytes_per_row * 8) __builtin_trap();
          if (raster->x < 0 || raster->y < 0) __builtin_trap();
          raster_bytes += raster->bits.size();
        } else if (const auto* line = std::get_if<vp::TextLine>(&element)) {
          if (line->y + line->height > doc.height) __builtin_trap();
          for (const vp::Glyph& g : line->glyphs) {
            if (g.x < 0 || g.x + g.width() > width) __builtin_trap();
          }
          glyphs += line->glyphs.size();
        }
      }
      if (glyphs > static_cast<std::size_t>(vp::kMaxGlyphs)) __builtin_trap();
      if (raster_bytes > vp::kMaxRasterBytes) __builtin_trap();
      if (!doc.elements.empty() && doc.transcript.empty()) __builtin_trap();
    }
  }
  // The bytes as they arrive in two pieces: every frame ends inside the bytes it was given.
  vp::StatusScanner status(vp::Faults{});
  (void)status.scan(job.first(size / 2));
  (void)status.scan(job);
  for (std::size_t at = 0; at < size;) {
    const vp::Frame f = vp::frame_command(job.subspan(at));
    if (f.length == 0 || at + f.length > size) __builtin_trap();
    at += f.length;
  }
  return 0;
}
