// farbfeld, our own: "farbfeld", width and height big-endian, then 16-bit big-endian RGBA.
#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {

// Turns 16-bit big-endian RGBA samples into an 8-bit RGBA image, checking the stated size before
// allocating and the data length before reading.
Result<Image> decode_farbfeld(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < 16) return err("invalid farbfeld: truncated header");
  const std::uint32_t w = be32(bytes.data() + 8), h = be32(bytes.data() + 12);
  if (auto r = check_native_size(limits, w, h, 64); !r) return std::move(r).take_error();
  // The header check above keeps this subtraction from wrapping; a 2 by 3 image needs 48 bytes
  // here, and extra bytes are ignored.
  if (std::uint64_t{w} * h * 8 > bytes.size() - 16)
    return err("invalid farbfeld: truncated pixel data");
  auto img = allocate_image(limits, w, h, 4);
  if (!img) return img;
  const std::uint8_t* in = bytes.data() + 16;
  for (std::uint8_t& out : img->pixels) {
    out = scale_to_8(std::uint32_t(in[0] << 8 | in[1]), 65535);
    in += 2;
  }
  return img;
}

}  // namespace norvo::printing::image::detail
