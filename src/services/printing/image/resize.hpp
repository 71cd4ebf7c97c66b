#pragma once
// Lanczos-3 resizing of a colour image straight to 8-bit grey.

#include <cstdint>
#include <vector>

#include "services/printing/image/image.hpp"

namespace norvo::printing::image {

/// An 8-bit grey image, rows top to bottom, `width` bytes per row.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Resizes the colour channels of `src` to exactly `width` x `height` with a separable Lanczos-3
/// filter (stretched by the scale factor when shrinking, window renormalised at the edges), rounds
/// each channel to 8 bits, then converts to grey with the BT.709 weights, rounded to nearest.
/// Alpha is dropped, not blended. `width` and `height` must not be 0.
GreyImage resize_to_grey(const Image& src, std::uint32_t width, std::uint32_t height);

/// The most memory resize_to_grey takes besides its source, output included, for a source of
/// `src_width` x `src_height` pixels of up to 4 channels. Never fails.
std::uint64_t resize_to_grey_bytes(std::uint32_t src_width, std::uint32_t src_height,
                                   std::uint32_t width, std::uint32_t height);

}  // namespace norvo::printing::image
