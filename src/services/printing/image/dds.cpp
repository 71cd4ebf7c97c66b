// DDS, our own: uncompressed RGB(A) and luminance with bit masks, and DXT1, DXT3 and DXT5 blocks.
// The first surface is read; mipmaps and DX10 headers are ignored or refused.
#include <cstring>
#include <string>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Pixel data follows the 4-byte magic and the 124-byte header, whose stated size decode_dds
// checks.
constexpr std::size_t kData = 128;
constexpr std::uint32_t kAlphaPixels = 0x1, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000;

// Expands a 5-6-5 colour to 8 bits a channel, writing three bytes only; the full value of each
// field, 31 or 63, becomes 255.
void rgb565(std::uint16_t c, std::uint8_t* out) {
  out[0] = scale_to_8((c >> 11) & 31, 31);
  out[1] = scale_to_8((c >> 5) & 63, 63);
  out[2] = scale_to_8(c & 31, 31);
}

// 4x4 colours of one block into `rgba` (16 pixels), alpha left as it is except for DXT1's
// transparent entry.
void colour_block(const std::uint8_t* b, bool dxt1, std::uint8_t rgba[64]) {
  const std::uint16_t c0 = le16(b), c1 = le16(b + 2);
  std::uint8_t pal[4][4] = {};
  rgb565(c0, pal[0]);
  rgb565(c1, pal[1]);
  pal[0][3] = pal[1][3] = pal[2][3] = pal[3][3] = 255;
  for (int i = 0; i < 3; ++i) {
    // The order of the two stored colours selects the DXT1 mode: c0 > c1 gives two blends at
    // thirds, otherwise one midpoint and a transparent black. DXT3 and DXT5 use the thirds
    // whatever the order.
    if (!dxt1 || c0 > c1) {
      pal[2][i] = std::uint8_t((2 * pal[0][i] + pal[1][i]) / 3);
      pal[3][i] = std::uint8_t((pal[0][i] + 2 * pal[1][i]) / 3);
    } else {
      pal[2][i] = std::uint8_t((pal[0][i] + pal[1][i]) / 2);
      pal[3][i] = 0;
    }
  }
  if (dxt1 && c0 <= c1) pal[3][3] = 0;
  // Two bits per pixel, the first pixel lowest: pixel 5 uses bits 10 and 11.
  const std::uint32_t idx = le32(b + 4);
  for (int p = 0; p < 16; ++p) {
    const std::uint8_t* c = pal[(idx >> (2 * p)) & 3];
    // DXT1 takes its alpha from the palette. The other kinds copy three bytes, so the alpha
    // already written to `rgba` survives.
    std::memcpy(rgba + 4 * p, c, dxt1 ? 4 : 3);
  }
}

void alpha_explicit(const std::uint8_t* b, std::uint8_t rgba[64]) {
  // Four bits per pixel, low half of each byte first. Multiplying by 17 spreads 0..15 over 0..255
  // exactly: 8 becomes 136 and 15 becomes 255.
  for (int p = 0; p < 16; ++p)
    rgba[4 * p + 3] = std::uint8_t(((b[p / 2] >> (4 * (p % 2))) & 15) * 17);
}

void alpha_interpolated(const std::uint8_t* b, std::uint8_t rgba[64]) {
  std::uint32_t a[8] = {b[0], b[1]};
  // With a[0] > a[1] all six remaining entries are blends: 200 and 60 give a[2] = (6 * 200 + 60) /
  // 7 = 180. Otherwise four are blends and the last two are fixed at 0 and 255: 60 and 200 give
  // a[2] = (4 * 60 + 200) / 5 = 88.
  for (int i = 2; i < 8; ++i)
    a[i] = a[0] > a[1] ? ((8 - i) * a[0] + (i - 1) * a[1]) / 7
           : i < 6     ? ((6 - i) * a[0] + (i - 1) * a[1]) / 5
           : i == 6    ? 0
                       : 255;
  // The sixteen 3-bit indices run across byte boundaries, so the six bytes are joined into one
  // 48-bit value first.
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t(b[2 + i]) << (8 * i);
  for (int p = 0; p < 16; ++p) rgba[4 * p + 3] = std::uint8_t(a[(bits >> (3 * p)) & 7]);
}

}  // namespace

Result<Image> decode_dds(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < kData) return err("invalid DDS: truncated header");
  const std::uint8_t* p = bytes.data();
  if (le32(p + 4) != 124) return err("invalid DDS: bad header size");
  const std::uint32_t h = le32(p + 12), w = le32(p + 16);
  const std::uint32_t pf_flags = le32(p + 80);
  const std::uint8_t* fourcc = p + 84;
  const Bytes data = bytes.subspan(kData);
  // Checked at 32 bits because the output has four channels whatever the file stores. This also
  // rejects a zero width or height before any block arithmetic.
  auto img_size_ok = check_native_size(limits, w, h, 32);
  if (!img_size_ok) return std::move(img_size_ok).take_error();

  // This flag is tested first, so block-compressed data is chosen even when the RGB or luminance
  // flag is set too.
  if (pf_flags & kFourCc) {
    int kind = 0;
    if (std::memcmp(fourcc, "DXT1", 4) == 0)
      kind = 1;
    else if (std::memcmp(fourcc, "DXT3", 4) == 0)
      kind = 3;
    else if (std::memcmp(fourcc, "DXT5", 4) == 0)
      kind = 5;
    else
      return err("unsupported DDS: " + std::string(reinterpret_cast<const char*>(fourcc), 4));
    // Partial blocks at the right and bottom edges are stored whole: a width of 10 takes (10 + 3)
    // / 4 = 3 blocks.
    const std::uint64_t bw = (std::uint64_t{w} + 3) / 4, bh = (std::uint64_t{h} + 3) / 4;
    const std::uint64_t block = kind == 1 ? 8 : 16;
    if (bw * bh * block > data.size()) return err("invalid DDS: truncated pixel data");
    auto img = allocate_image(limits, w, h, 4);
    if (!img) return img;
    const std::uint8_t* b = data.data();
    std::uint8_t rgba[64];
    for (std::uint64_t by = 0; by < bh; ++by) {
      for (std::uint64_t bx = 0; bx < bw; ++bx, b += block) {
        std::memset(rgba, 255, sizeof rgba);
        if (kind == 3) alpha_explicit(b, rgba);
        if (kind == 5) alpha_interpolated(b, rgba);
        // DXT3 and DXT5 blocks put 8 bytes of alpha before the 8 bytes of colour; DXT1 has the
        // colour part alone.
        colour_block(kind == 1 ? b : b + 8, kind == 1, rgba);
        // Edge blocks are cropped here: at width 10 the third block covers columns 8 to 11, and
        // only 8 and 9 are copied. Without the bounds its pixels would spill into the next row or
        // past the buffer.
        for (std::uint64_t py = 0; py < 4 && by * 4 + py < h; ++py)
          for (std::uint64_t px = 0; px < 4 && bx * 4 + px < w; ++px)
            std::memcpy(img->pixels.data() + ((by * 4 + py) * w + bx * 4 + px) * 4,
                        rgba + (py * 4 + px) * 4, 4);
      }
    }
    return img;
  }

  if (!(pf_flags & (kRgb | kLuminance))) return err("unsupported DDS pixel format");
  const std::uint32_t bpp = le32(p + 88);
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return err("unsupported DDS: " + std::to_string(bpp) + " bits per pixel");
  // bpp is a multiple of 8 by now, so the division is exact.
  const std::uint64_t stride = std::uint64_t{w} * bpp / 8;
  if (stride * h > data.size()) return err("invalid DDS: truncated pixel data");
  const MaskChannel r(le32(p + 92)), g(le32(p + 96)), b(le32(p + 100));
  // Without the alpha flag the mask is 0, which leaves a.max at 0 and makes each pixel opaque in
  // the loop below.
  const MaskChannel a(pf_flags & kAlphaPixels ? le32(p + 104) : 0);
  // Luminance is read through the first mask and repeated in green and blue.
  const bool luminance = pf_flags & kLuminance;
  auto img = allocate_image(limits, w, h, 4);
  if (!img) return img;
  std::uint8_t* out = img->pixels.data();
  const std::uint8_t* in = data.data();
  const std::size_t step = bpp / 8;
  for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i, in += step, out += 4) {
    std::uint32_t px = 0;
    // Assembled bytewise, lowest first, so one loop serves 1 to 4 bytes per pixel and a 3-byte
    // pixel does not read into its neighbour.
    for (std::size_t k = 0; k < step; ++k) px |= std::uint32_t(in[k]) << (8 * k);
    out[0] = r(px);
    out[1] = luminance ? out[0] : g(px);
    out[2] = luminance ? out[0] : b(px);
    out[3] = a.max ? a(px) : 255;
  }
  return img;
}

}  // namespace norvo::printing::image::detail
