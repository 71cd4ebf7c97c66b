#pragma once
// One decoder per format, and the helpers they share. Each takes the whole file.

#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "services/printing/image/image.hpp"

namespace norvo::printing::image::detail {

using Bytes = std::span<const std::uint8_t>;

/// Asks the kernel for huge pages over the 2 MiB-aligned inside of a large, untouched buffer.
void advise_huge_pages(void* data, std::size_t size);

Result<Image> decode_png(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_jpeg(Bytes bytes, const DecodeLimits& limits);
/// The least size wanted for an image of the given size; a width of 0 asks for the full size.
using MinSize =
    std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;
/// A JPEG decoded at the smallest of 1/8, 1/4, 1/2 or full size that is at least what `min_size`
/// asks for the file's own size (full size when `min_size` is null). The limits count the pixels
/// at the size decoded.
Result<ScaledImage> decode_jpeg_at_least(Bytes bytes, const DecodeLimits& limits,
                                         const MinSize* min_size);
Result<Image> decode_gif(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_webp(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_tiff(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_dds(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_bmp(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_ico(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_hdr(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_exr(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_qoi(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_pnm(Bytes bytes, const DecodeLimits& limits);
Result<Image> decode_farbfeld(Bytes bytes, const DecodeLimits& limits);

/// A device-independent bitmap (BMP and ICO entries): header at `at`, pixels at `pixel_at` or
/// right after the colour table when 0; `icon` halves the stored height.
Result<Image> decode_dib(Bytes bytes, std::size_t at, std::size_t pixel_at, bool icon,
                         const DecodeLimits& limits);

/// Refuses an empty image, one the caller refuses for its size, or one whose pixels at
/// `bits_per_pixel` would not fit in the limit beside the caller's reservation. Returns the bytes
/// the decoder may use in all (pixels and working memory). `stated` is the size the file states
/// when it is decoded at a reduced `width` x `height`; {0, 0} means the same size.
Result<std::uint64_t> check_native_size(const DecodeLimits& limits, std::uint64_t width,
                                        std::uint64_t height, std::uint64_t bits_per_pixel,
                                        std::pair<std::uint32_t, std::uint32_t> stated = {});

/// Checks the 8-bit layout against the limit as well, then allocates it.
Result<Image> allocate_image(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                             std::uint32_t channels,
                             std::pair<std::uint32_t, std::uint32_t> stated = {});

/// Bounds-checked little- and big-endian reads; callers check the size first.
inline std::uint16_t le16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 |
         std::uint32_t(p[0]) << 24;
}

/// Scales a sample of `max` to 0..255, rounded to nearest.
inline std::uint8_t scale_to_8(std::uint32_t v, std::uint32_t max) {
  return std::uint8_t((std::uint64_t{v} * 255 + max / 2) / max);
}

/// Maps a linear float to 0..255, clamped, rounded to nearest; NaN maps to 0.
inline std::uint8_t float_to_8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return std::uint8_t(v * 255.0f + 0.5f);
}

/// One colour channel stored under a bit mask, scaled to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit MaskChannel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t operator()(std::uint32_t px) const {
    return max == 0 ? 0 : scale_to_8((px & mask) >> shift, max);
  }
};

}  // namespace norvo::printing::image::detail
