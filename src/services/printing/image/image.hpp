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
  /// Called with the image's size once its header is read, before any pixel is allocated: the
  /// bytes the caller will need beside the pixels, or an error that refuses the image. Unset: 0.
  std::function<Result<std::uint64_t>(std::uint32_t width, std::uint32_t height)> reserve;
};

/// Recognises the format from the leading bytes and decodes the image the format names (the first
/// frame, the first TIFF directory, one ICO entry). The error is a description without prefix.
/// Never allocates more than the limit for pixels, whatever the header announces.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace norvo::printing::image
