// The whole logo pipeline on arbitrary bytes: decode, scale to 576 dots, threshold, pack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/printing/logo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(data, data + size);
  auto raster = norvo::printing::logo_bytes_from_image(image, 576);
  if (!raster) {
    if (raster.error().empty()) __builtin_trap();
    return 0;
  }
  // GS v 0 m xL xH yL yH: the header is followed by exactly bytes-per-row * rows bytes.
  const auto& bytes = *raster;
  if (bytes.size() < 8) __builtin_trap();
  return 0;
}
