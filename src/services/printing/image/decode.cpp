/*
 * Picks a decoder from the first bytes of the data and enforces the memory limits that decoders
 * share. decode_image walks a signature table and hands the whole input to the first entry that
 * matches, turning an allocation failure into an error result. decode_image_for_target does the
 * same, except that a JPEG may be decoded at a reduced size suited to its final use. Decoders call
 * back into check_native_size, which weighs the pixels against the limit and the caller's
 * reservation, and allocate_image, which repeats that check for the output layout before it
 * creates the buffer.
 */
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <sys/mman.h>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image {
namespace {

using detail::Bytes;

// Bytes expected at a fixed offset; an empty `bytes` matches any input.
struct Part {
  std::size_t at = 0;
  std::string_view bytes;
};

// Both parts must match. RIFF is a container for several kinds of data, so WebP also needs its tag
// at offset 8.
struct Signature {
  Part first;
  Part second;                                          // empty for most formats
  Result<Image> (*decode)(Bytes, const DecodeLimits&);  // null: recognised but refused
  const char* name;
};

using namespace std::string_view_literals;

// First match wins.
const Signature kSignatures[] = {
    {{0, "\x89PNG\r\n\x1a\n"sv}, {}, detail::decode_png, "PNG"},
    {{0, "\xff\xd8\xff"sv}, {}, detail::decode_jpeg, "JPEG"},
    {{0, "GIF89a"sv}, {}, detail::decode_gif, "GIF"},
    {{0, "GIF87a"sv}, {}, detail::decode_gif, "GIF"},
    {{0, "RIFF"sv}, {8, "WEBP"sv}, detail::decode_webp, "WebP"},
    {{0, "MM\x00\x2a"sv}, {}, detail::decode_tiff, "TIFF"},
    {{0, "II\x2a\x00"sv}, {}, detail::decode_tiff, "TIFF"},
    {{0, "DDS "sv}, {}, detail::decode_dds, "DDS"},
    {{0, "BM"sv}, {}, detail::decode_bmp, "BMP"},
    {{0, "\x00\x00\x01\x00"sv}, {}, detail::decode_ico, "ICO"},
    {{0, "#?RADIANCE"sv}, {}, detail::decode_hdr, "Radiance HDR"},
    {{4, "ftypavif"sv}, {}, nullptr, "AVIF"},
    {{0, "\x76\x2f\x31\x01"sv}, {}, detail::decode_exr, "OpenEXR"},
    {{0, "qoif"sv}, {}, detail::decode_qoi, "QOI"},
    {{0, "P1"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P2"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P3"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P4"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P5"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P6"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "P7"sv}, {}, detail::decode_pnm, "PNM"},
    {{0, "farbfeld"sv}, {}, detail::decode_farbfeld, "farbfeld"},
};

bool matches(Bytes bytes, const Part& p) {
  // Lets entries without a second part through; input too short for a part simply does not match.
  if (p.bytes.empty()) return true;
  if (bytes.size() < p.at + p.bytes.size()) return false;
  return std::memcmp(bytes.data() + p.at, p.bytes.data(), p.bytes.size()) == 0;
}

std::string size_text(std::uint64_t bytes) {
  // Whole multiples of 1 MiB are shown as such, other values in bytes: 268435456 gives "256 MiB",
  // 1000 gives "1000 B".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " B";
}

}  // namespace

Result<Image> decode_image(Bytes bytes, const DecodeLimits& limits) {
  for (const Signature& s : kSignatures) {
    if (!matches(bytes, s.first) || !matches(bytes, s.second)) continue;
    if (s.decode == nullptr) return err(std::string(s.name) + " images are not supported");
    try {
      return s.decode(bytes, limits);
    } catch (const std::bad_alloc&) {
      // Within the limits but beyond what the system can give now: this image fails, not the
      // caller.
      return err("not enough memory to decode the image");
    }
  }
  return err("unrecognised image format");
}

Result<ScaledImage> decode_image_for_target(
    Bytes bytes,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>&
        target,
    const DecodeLimits& limits) {
  // JPEG is tested here because it has a decoder that can stop at a reduced size; other formats
  // are decoded in full below.
  if (matches(bytes, {0, "\xff\xd8\xff"sv})) {
    // Asks for twice the target in each direction, leaving detail for the later downscale. For a
    // 4000x3000 file and a 450x338 target the request is 900x676, so 1/4 size (1000x750) is enough
    // and 1/8 (500x375) is not. A target width of 0 stays 0, which requests full size.
    const detail::MinSize twice = [&](std::uint32_t w, std::uint32_t h) {
      const auto [tw, th] = target(w, h);
      return std::pair<std::uint32_t, std::uint32_t>{2 * tw, 2 * th};
    };
    try {
      return detail::decode_jpeg_at_least(bytes, limits, &twice);
    } catch (const std::bad_alloc&) {
      return err("not enough memory to decode the image");
    }
  }
  auto image = decode_image(bytes, limits);
  if (!image) return std::move(image).take_error();
  // Copied out first, so that the result does not read its size from an image already moved from.
  const std::uint32_t w = image->width, h = image->height;
  return ScaledImage{std::move(*image), w, h};
}

namespace detail {

void advise_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // Large buffers are written once, front to back: 2 MiB pages cut the page faults 512-fold.
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Below 8 MiB the call is skipped. From there on, rounding the start up and the end down loses
  // less than 2 MiB at each side, so whole huge pages remain.
  if (size < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  // The advice is only a hint, so its result is ignored; the buffer works the same without it.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)size;
#endif
}

Result<std::uint64_t> check_native_size(const DecodeLimits& limits, std::uint64_t width,
                                        std::uint64_t height, std::uint64_t bits_per_pixel,
                                        std::pair<std::uint32_t, std::uint32_t> stated) {
  if (width == 0 || height == 0) return err("the image has no pixels");
  // width < 2^32 and bits_per_pixel <= 256, so the row size cannot overflow.
  if (width > 0xffffffffull || height > 0xffffffffull)
    return err("image of " + std::to_string(width) + "x" + std::to_string(height) +
               " pixels is too large");
  std::uint64_t reserved = 0;
  if (limits.reserve) {
    // The callback receives both the size in the file and the size being decoded; they are equal
    // unless the caller stated otherwise.
    if (stated.first == 0) stated = {std::uint32_t(width), std::uint32_t(height)};
    auto r =
        limits.reserve(stated.first, stated.second, std::uint32_t(width), std::uint32_t(height));
    if (!r) return std::move(r).take_error();
    reserved = *r;
  }
  // A reservation at or above the limit leaves 0 instead of wrapping round, and the test below
  // then refuses the image.
  const std::uint64_t budget = reserved < limits.max_bytes ? limits.max_bytes - reserved : 0;
  const std::uint64_t row = (width * bits_per_pixel + 7) / 8;
  // Dividing the budget avoids an overflow in row * height. For 1000x1000 at 24 bits the row is
  // 3000 bytes; a budget of 2000000 allows 2000 per row, so it is refused.
  if (row > budget / height) {
    const std::string what = reserved == 0 ? " pixels" : " pixels and its working buffers";
    return err("image of " + std::to_string(width) + "x" + std::to_string(height) + what +
               " exceeds the " + size_text(limits.max_bytes) + " decoding limit");
  }
  // This is the whole budget, with the pixels not yet subtracted.
  return budget;
}

Result<Image> allocate_image(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                             std::uint32_t channels,
                             std::pair<std::uint32_t, std::uint32_t> stated) {
  // Runs even if the decoder has already checked the file's own depth, so `limits.reserve` can be
  // called twice for one image. Passing it also keeps the product in the resize below within
  // max_bytes.
  if (auto r = check_native_size(limits, width, height, 8ull * channels, stated); !r)
    return std::move(r).take_error();
  Image img;
  img.width = std::uint32_t(width);
  img.height = std::uint32_t(height);
  img.channels = channels;
  img.pixels.resize(width * height * channels);
  advise_huge_pages(img.pixels.data(), img.pixels.size());
  return img;
}

}  // namespace detail
}  // namespace norvo::printing::image
