// Radiance HDR, our own: RGBE pixels, flat or in run-length-encoded scanlines, read in stored row
// order. Linear values map to 8 bits, clamped at 1.0.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// One text line of the header, without its newline; false at the end of the data.
bool next_line(Bytes bytes, std::size_t& pos, std::string_view& line) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  for (std::size_t i = pos; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    // The view excludes the newline and points into the input, so a blank line comes back as an
    // empty view. A last line without a newline is not returned, and pos then stays where it was.
    line = std::string_view(begin + pos, i - pos);
    pos = i + 1;
    return true;
  }
  return false;
}

// One RLE scanline: four planes of runs (count > 128 repeats the next byte) and literals.
bool read_rle_line(Bytes bytes, std::size_t& pos, std::uint32_t w,
                   std::vector<std::uint8_t>& planes) {
  for (int c = 0; c < 4; ++c) {
    // Planes lie one after another, w bytes each, so the four components of pixel x are at x, w +
    // x, 2w + x and 3w + x.
    std::uint8_t* out = planes.data() + std::size_t(c) * w;
    std::uint32_t x = 0;
    while (x < w) {
      if (pos >= bytes.size()) return false;
      std::uint32_t n = bytes[pos++];
      if (n > 128) {
        n -= 128;
        // A count of 131 means 3 copies of the next byte. Runs may not cross into the next plane,
        // which also keeps the writes inside the buffer.
        if (n > w - x || pos >= bytes.size()) return false;
        std::fill_n(out + x, n, bytes[pos++]);
      } else {
        // A literal count of 0 carries no pixels and is refused.
        if (n == 0 || n > w - x || n > bytes.size() - pos) return false;
        std::copy_n(bytes.data() + pos, n, out + x);
        pos += n;
      }
      x += n;
    }
  }
  return true;
}

void rgbe_to_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t e,
                 std::uint8_t* out) {
  if (e == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  // The shared exponent is biased by 128, and 8 more turns the byte into a fraction of 256. With e
  // = 129 the factor is 2^-7, so a component of 64 becomes 0.5 and 128 becomes 1.0.
  const float f = std::ldexp(1.0f, int(e) - 136);
  out[0] = float_to_8(r * f), out[1] = float_to_8(g * f), out[2] = float_to_8(b * f);
}

}  // namespace

Result<Image> decode_hdr(Bytes bytes, const DecodeLimits& limits) {
  std::size_t pos = 0;
  std::string_view line;
  bool rgbe = true;
  // The header runs to the first blank line. Lines other than FORMAT are ignored, a missing FORMAT
  // counts as RGBE, and the last one wins if there are several.
  for (;;) {
    if (!next_line(bytes, pos, line)) return err("invalid HDR: truncated header");
    if (line.empty()) break;
    if (line.starts_with("FORMAT=")) rgbe = line == "FORMAT=32-bit_rle_rgbe";
  }
  if (!rgbe) return err("unsupported HDR: only RGBE pixels are read");
  if (!next_line(bytes, pos, line)) return err("invalid HDR: truncated header");
  unsigned long h = 0, w = 0;
  char ysign = 0, xsign = 0;
  char tail = 0;
  const std::string res(line);
  // Exactly four conversions must succeed: "-Y 512 +X 768" gives 4, while any character after the
  // width fills tail and gives 5.
  if (std::sscanf(res.c_str(), "%cY %lu %cX %lu%c", &ysign, &h, &xsign, &w, &tail) != 4 ||
      (ysign != '-' && ysign != '+') || xsign != '+')
    return err("unsupported HDR: resolution line '" + res + "'");
  if (auto r = check_native_size(limits, w, h, 32); !r) return std::move(r).take_error();
  // The smallest run-length line still takes 4 bytes, plus 2 per 127-pixel run in each plane.
  const bool rle_possible = w >= 8 && w < 32768;
  // For a width of 768 this is 7 runs per plane, so 4 + 8 * 7 = 60 bytes. Being a lower bound, it
  // only refuses files that cannot hold the stated rows, and does so before the pixels are
  // allocated.
  const std::uint64_t min_line = rle_possible ? 4 + 8 * ((w + 126) / 127) : 4 * std::uint64_t(w);
  if (min_line * h > bytes.size() - pos) return err("invalid HDR: truncated pixel data");

  auto img = allocate_image(limits, w, h, 3);
  if (!img) return img;
  std::vector<std::uint8_t> planes(4 * std::size_t(w));
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* out = img->pixels.data() + y * w * 3;
    // Decided for each line, so one file may mix both forms. The marker is 2, 2 and the width in
    // big-endian, 3 and 0 for 768; otherwise these four bytes are the first flat pixel.
    const bool rle = rle_possible && bytes.size() - pos >= 4 && bytes[pos] == 2 &&
                     bytes[pos + 1] == 2 && (bytes[pos + 2] << 8 | bytes[pos + 3]) == int(w);
    if (rle) {
      pos += 4;
      if (!read_rle_line(bytes, pos, std::uint32_t(w), planes))
        return err("invalid HDR: damaged or truncated scanline");
      for (std::size_t x = 0; x < w; ++x)
        rgbe_to_rgb(planes[x], planes[w + x], planes[2 * w + x], planes[3 * w + x], out + x * 3);
    } else {
      if (4 * w > bytes.size() - pos) return err("invalid HDR: truncated pixel data");
      for (std::size_t x = 0; x < w; ++x, pos += 4)
        rgbe_to_rgb(bytes[pos], bytes[pos + 1], bytes[pos + 2], bytes[pos + 3], out + x * 3);
    }
  }
  return img;
}

}  // namespace norvo::printing::image::detail
