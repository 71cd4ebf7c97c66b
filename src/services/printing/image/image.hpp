#pragma once
// Decoded images and the one entry point that recognises and decodes every logo format.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "lib/result.hpp"

namespace norvo::printing::image {

/// No decoder keeps an image whose pixels would take more than this many bytes.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

/// Leaves new elements uninitialised: decoders write every pixel, and a header that promises more
/// than the data holds then costs address space, not zero-filled memory.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}  // NOLINT(implicit)
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PixelBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

/// An 8-bit image, rows top to bottom as stored in the file.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  PixelBuffer pixels;          // width * channels bytes per row, no padding

  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * channels;
  }
};

/// What one decode may take.
struct DecodeLimits {
  /// Bytes for the decoded pixels plus whatever `reserve` claims.
  std::uint64_t max_bytes = kMaxDecodedBytes;
  /// Called once the header is read, before any pixel is allocated, with the size the file states
  /// and the size it is about to be decoded at (smaller only for a JPEG decoded at a reduced
  /// scale): the bytes the caller will need beside the pixels, or an error that refuses the
  /// image. Unset: 0.
  std::function<Result<std::uint64_t>(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t decoded_width, std::uint32_t decoded_height)>
      reserve;
};

/// Recognises the format from the leading bytes and decodes the image the format names (the first
/// frame, the first TIFF directory, one ICO entry). The error is a description without prefix.
/// Never allocates more than the limit for pixels, whatever the header announces.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

/// A decoded image that may be smaller than the file's own size.
struct ScaledImage {
  Image image;
  std::uint32_t source_width = 0;  // the size the file states
  std::uint32_t source_height = 0;
};

/// decode_image for an image about to be shrunk to `target(width, height)`, computed from the
/// file's own size: a JPEG at least four times the target both ways is decoded at 1/2, 1/4 or 1/8
/// of its size by libjpeg's scaled inverse DCT, keeping at least twice the target, which saves
/// most of the decoding and resizing while the final filter still sees two source pixels or more
/// per target pixel. Every other image decodes at its own size. The limits hold on both paths and
/// count the pixels at the size decoded.
Result<ScaledImage> decode_image_for_target(
    std::span<const std::uint8_t> bytes,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>&
        target,
    const DecodeLimits& limits = {});

}  // namespace norvo::printing::image
