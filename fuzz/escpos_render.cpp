// The virtual printer's interpreter and renderer on arbitrary job bytes: text in every style,
// images, barcodes, 2D codes and marks drawn.

#include <cstddef>
#include <cstdint>
#include <span>

#include "escpos_document.hpp"
#include "receipt_render.hpp"

// fontconfig keeps its caches until the process ends; leak checks should not report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvo::virtual_printer;
  const std::span<const std::uint8_t> job(data, size);
  const Document wide = interpret_escpos(job, 576);
  const Document narrow = interpret_escpos(job, 384, TextEncoding::Utf8);
  // Drawing is the slow part and costs in proportion to the glyphs and the receipt's length: draw
  // small, short receipts only, so the fuzzer keeps its pace (the interpreter above still sees
  // every job).
  constexpr std::size_t kFuzzMaxDrawnBytes = 1024;
  constexpr int kFuzzMaxDrawnHeight = 1024;
  const Document& drawn = size % 2 ? wide : narrow;
  if (size <= kFuzzMaxDrawnBytes && drawn.height <= kFuzzMaxDrawnHeight) {
    const auto receipt = render_document(drawn);
    if (receipt && receipt->height() != drawn.height) __builtin_trap();
  }
  return 0;
}
