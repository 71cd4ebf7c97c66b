// The whole logo pipeline on arbitrary bytes: decode, scale to 576 dots, threshold, pack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/printing/logo.hpp"

// Images beyond a few megapixels only repeat the same code more slowly: the pipeline refuses
// them from the header under this limit, as it does beyond 512 MiB in the client.
constexpr std::uint64_t kFuzzMemoryLimit = 16ull << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(data, data + size);
  auto raster = norvo::printing::logo_bytes_from_image(image, 576, kFuzzMemoryLimit);
  if (!raster) {
    if (raster.error().empty()) __builtin_trap();
    return 0;
  }
  // ESC a 1, GS v 0 0 xL xH yL yH, the raster of exactly B * H bytes, LF, ESC a 0.
  const auto& bytes = *raster;
  if (bytes.size() < 15) __builtin_trap();
  const std::size_t per_row = bytes[7] | bytes[8] << 8;
  const std::size_t rows = bytes[9] | bytes[10] << 8;
  if (per_row > 72 || rows == 0 || bytes.size() != 15 + per_row * rows) __builtin_trap();
  return 0;
}
