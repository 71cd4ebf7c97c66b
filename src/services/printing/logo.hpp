#pragma once
// Logo download, rasterisation to GS v 0, and splicing after the first ESC @.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace norvo::printing {

/// Memory one logo may take from decoding to the wrapped raster: 512 MiB.
inline constexpr std::uint64_t kLogoMemoryLimit = 512ull << 20;

struct LogoOptions {
  std::chrono::milliseconds download_limit{30000};  // whole transfer, redirects included
  std::uint64_t memory_limit = kLogoMemoryLimit;    // decoded pixels and every later buffer
};

/// Downloads `url`, scales to at most `max_width` dots, thresholds and wraps the raster, centred.
/// Error texts start with "Error descargando logo desde '", "Error leyendo bytes del logo: " or
/// "Error decodificando imagen del logo: ".
Result<std::vector<std::uint8_t>> logo_to_escpos_bytes(const std::string& url,
                                                       std::uint32_t max_width,
                                                       const LogoOptions& options = {});

/// Size of the printed logo for a decoded image of `width` x `height` and a maximum width.
struct LogoSize {
  std::uint32_t width = 0;          // T: dots wide before rounding up to whole bytes
  std::uint32_t height = 0;         // H: rows, at least 1
  std::uint32_t bytes_per_row = 0;  // B = (T + 7) / 8; the raster is 8 * B dots wide
};

/// Narrower images keep their size; wider ones shrink to `max_width` with the height scaled in
/// 32-bit float (quotient first), rounded half away from zero. Never fails.
LogoSize logo_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

/// The raster bytes for an image already in memory (decode, scale, grey, threshold, wrap). An
/// image whose logo a printer cannot take, or whose pipeline would need more than `memory_limit`
/// bytes, is refused from its header, before any pixel is decoded.
Result<std::vector<std::uint8_t>> logo_bytes_from_image(
    const std::vector<std::uint8_t>& image, std::uint32_t max_width,
    std::uint64_t memory_limit = kLogoMemoryLimit);

/// `job` with `logo` inserted right after its first ESC @ (or in front when there is none).
std::vector<std::uint8_t> insert_logo_after_init(std::vector<std::uint8_t> job,
                                                 std::vector<std::uint8_t> logo);

}  // namespace norvo::printing
