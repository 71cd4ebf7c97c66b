// BMP and ICO, our own: 1, 4, 8, 16, 24 and 32 bits per pixel, bottom-up and top-down, BI_RGB and
// BI_BITFIELDS. Compressed bitmaps (RLE, embedded JPEG or PNG) are refused.
#include <bit>
#include <cstring>
#include <string>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Values of the header's compression field that decode_dib accepts; it refuses the others.
// kBitfields comes with three channel masks, kAlphaBitfields with four.
constexpr std::uint32_t kRgb = 0, kBitfields = 3, kAlphaBitfields = 6;

}  // namespace

// The DIB header starts at `at`; the pixels at `pixel_at`, or right after the colour table when 0.
// Icons store twice the height (colour rows, then the AND mask, which is not used).
Result<Image> decode_dib(Bytes bytes, std::size_t at, std::size_t pixel_at, bool icon,
                         const DecodeLimits& limits) {
  // Sixteen bytes cover the whole 12-byte header and, in the longer ones, everything up to the bit
  // depth. The rest is checked below, once the header has given its own size.
  if (bytes.size() < at + 16) return err("invalid BMP: truncated header");
  const std::uint8_t* p = bytes.data() + at;
  const std::uint32_t hs = le32(p);
  std::int64_t w = 0, h = 0;
  std::uint32_t bpp = 0, compression = kRgb, used = 0, entry = 4;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t after = at + hs;  // where masks or the colour table begin
  // The 12-byte header has 16-bit sizes, three-byte colour entries and no compression field, so
  // compression stays kRgb and the table gets its full length.
  if (hs == 12) {
    w = le16(p + 4);
    h = std::int16_t(le16(p + 6));
    bpp = le16(p + 10);
    entry = 3;
  } else if (hs >= 40 && hs <= 124) {
    if (bytes.size() < at + hs) return err("invalid BMP: truncated header");
    w = std::int32_t(le32(p + 4));
    h = std::int32_t(le32(p + 8));
    bpp = le16(p + 14);
    compression = le32(p + 16);
    used = le32(p + 32);
    if (compression == kBitfields || compression == kAlphaBitfields) {
      const std::size_t n = compression == kAlphaBitfields ? 4 : 3;
      const std::uint8_t* m = p + 40;
      // Longer headers hold the masks inside, at offset 40, so `after` moves only in the 40-byte
      // case. Moving it for the others would place the colour table and pixels 12 or 16 bytes too
      // late.
      if (hs == 40) {  // the masks follow the header
        if (bytes.size() < after + n * 4) return err("invalid BMP: truncated header");
        m = bytes.data() + after;
        after += n * 4;
      } else if (hs < 40 + n * 4) {
        return err("invalid BMP: truncated header");
      }
      for (std::size_t i = 0; i < n; ++i) masks[i] = le32(m + 4 * i);
    }
  } else {
    return err("invalid BMP: unknown header size " + std::to_string(hs));
  }
  if (compression != kRgb && compression != kBitfields && compression != kAlphaBitfields)
    return err("compressed BMP images are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return err("invalid BMP: " + std::to_string(bpp) + " bits per pixel");
  if (compression != kRgb && bpp != 16 && bpp != 32) return err("invalid BMP: bad bit fields");
  // Halved before the sign is removed and the size checked: an icon that stores 64 rows is
  // checked, allocated and read as 32.
  if (icon) h /= 2;
  const bool top_down = h < 0;
  // h is 64 bits wide, so even the lowest 32-bit height can be negated without overflow.
  if (top_down) h = -h;
  if (w <= 0 || h <= 0) return err("invalid BMP: bad size");
  // Bounds the size at the file's own depth before the row and buffer sizes below are computed
  // from it.
  if (auto r = check_native_size(limits, std::uint64_t(w), std::uint64_t(h), bpp); !r)
    return std::move(r).take_error();

  std::uint32_t colours = 0;
  if (bpp <= 8) {
    // A count of 0, or one beyond what the depth can index, means a full table: at 8 bits, 16
    // stays 16, while 0 and 300 both give 256.
    colours = used != 0 && used < (1u << bpp) ? used : 1u << bpp;
    if (bytes.size() < after + std::size_t{colours} * entry)
      return err("invalid BMP: truncated colour table");
  }
  const std::uint8_t* table = bytes.data() + after;
  // Depths above 8 have colours == 0, so their pixels start directly at `after`.
  if (pixel_at == 0) pixel_at = after + std::size_t{colours} * entry;
  // Without stored masks, 16-bit pixels are read as 5-5-5 and 32-bit ones as 8-8-8 with the top
  // byte ignored.
  if (compression == kRgb && bpp == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  if (compression == kRgb && bpp == 32) masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;
  const MaskChannel red(masks[0]), green(masks[1]), blue(masks[2]);

  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 words, so 16 bytes rather than 15.
  const std::uint64_t stride = (std::uint64_t(w) * bpp + 31) / 32 * 4;
  // The first test keeps the subtraction in the second from wrapping.
  if (pixel_at > bytes.size() || stride * std::uint64_t(h) > bytes.size() - pixel_at)
    return err("invalid BMP: truncated pixel data");
  auto img = allocate_image(limits, std::uint64_t(w), std::uint64_t(h), 3);
  if (!img) return img;
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = bytes.data() + pixel_at + std::uint64_t(y) * stride;
    // Bottom-up files store the last row first: with h = 10, file row 0 goes to output row 9.
    const std::int64_t out_y = top_down ? y : h - 1 - y;
    std::uint8_t* out = img->pixels.data() + std::uint64_t(out_y) * std::uint64_t(w) * 3;
    for (std::int64_t x = 0; x < w; ++x, out += 3) {
      if (bpp <= 8) {
        const std::uint64_t bit = std::uint64_t(x) * bpp;
        // The leftmost pixel is in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shifted by 8 - 4 - 4 = 0, which is the low half.
        const std::uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // With a shortened table a pixel can name a missing entry; it becomes black instead of
        // reading past the range checked above.
        if (index >= colours) {
          out[0] = out[1] = out[2] = 0;
          continue;
        }
        const std::uint8_t* c = table + std::size_t{index} * entry;  // stored B, G, R
        out[0] = c[2], out[1] = c[1], out[2] = c[0];
      } else if (bpp == 24) {
        const std::uint8_t* c = row + x * 3;
        out[0] = c[2], out[1] = c[1], out[2] = c[0];
      } else {
        const std::uint32_t px = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
        out[0] = red(px), out[1] = green(px), out[2] = blue(px);
      }
    }
  }
  return img;
}

Result<Image> decode_bmp(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < 14) return err("invalid BMP: truncated header");
  // The offset at byte 10 counts from the start of the file, as pixel_at does; a stored 0 makes
  // decode_dib work out the position itself.
  return decode_dib(bytes, 14, le32(bytes.data() + 10), false, limits);
}

// The entry with the most pixels, then the most bits per pixel.
Result<Image> decode_ico(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < 6) return err("invalid ICO: truncated header");
  const std::size_t count = le16(bytes.data() + 4);
  if (count == 0) return err("invalid ICO: no images");
  if (bytes.size() < 6 + count * 16) return err("invalid ICO: truncated directory");
  const std::uint8_t* best = nullptr;
  std::uint64_t best_key = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes.data() + 6 + i * 16;
    // One byte cannot hold 256, so the directory writes it as 0.
    const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // The pixel count sits above the 16-bit depth, so depth only breaks ties: 48x48 at 8 bits
    // (2304 pixels) beats 32x32 at 32 bits (1024). Equal keys keep the earlier entry.
    const std::uint64_t key = (w * h) << 16 | le16(e + 6);
    if (best == nullptr || key > best_key) best = e, best_key = key;
  }
  const std::uint32_t size = le32(best + 8), offset = le32(best + 12);
  if (offset > bytes.size() || size > bytes.size() - offset)
    return err("invalid ICO: truncated image");
  const Bytes entry = bytes.subspan(offset, size);
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // An entry is either a complete PNG file or a bare DIB without the 14-byte file header, hence
  // the header at 0 and the derived pixel position below.
  if (entry.size() >= 8 && std::memcmp(entry.data(), kPng, 8) == 0)
    return decode_png(entry, limits);
  return decode_dib(entry, 0, 0, true, limits);
}

}  // namespace norvo::printing::image::detail
