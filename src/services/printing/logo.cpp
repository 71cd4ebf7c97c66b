#include "services/printing/logo.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "services/printing/http_get.hpp"
#include "services/printing/image/image.hpp"
#include "services/printing/image/resize.hpp"

namespace norvo::printing {
namespace {

constexpr char kDecodeError[] = "Error decodificando imagen del logo: ";
constexpr std::uint32_t kMaxStated = 65535;  // xL xH and yL yH hold 16 bits

std::vector<std::uint8_t> wrap_raster(std::uint32_t bytes_per_row, std::uint32_t rows,
                                      std::span<const std::uint8_t> raster) {
  std::vector<std::uint8_t> out;
  out.reserve(15 + raster.size());
  const std::uint8_t head[] = {0x1b,
                               0x61,
                               0x01,
                               0x1d,
                               0x76,
                               0x30,
                               0x00,
                               std::uint8_t(bytes_per_row & 0xff),
                               std::uint8_t((bytes_per_row >> 8) & 0xff),
                               std::uint8_t(rows & 0xff),
                               std::uint8_t((rows >> 8) & 0xff)};
  out.insert(out.end(), std::begin(head), std::end(head));
  out.insert(out.end(), raster.begin(), raster.end());
  const std::uint8_t tail[] = {0x0a, 0x1b, 0x61, 0x00};
  out.insert(out.end(), std::begin(tail), std::end(tail));
  return out;
}

// One pass over the grey rows: bit 7 - k of byte b is dot 8b + k, 1 (black) below 128.
std::vector<std::uint8_t> pack(const image::GreyImage& grey, std::uint32_t bytes_per_row) {
  std::vector<std::uint8_t> raster(std::size_t{bytes_per_row} * grey.height);
  const std::uint8_t* in = grey.pixels.data();
  std::uint8_t* out = raster.data();
  for (std::size_t i = 0; i < raster.size(); ++i, in += 8) {
    std::uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) byte = std::uint8_t(byte << 1 | (in[k] < 128));
    out[i] = byte;
  }
  return raster;
}

}  // namespace

LogoSize logo_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  LogoSize s;
  if (width > max_width) {
    s.width = max_width;
    const float h = float(height) * (float(max_width) / float(width));  // quotient first
    const float r = std::round(h);                                      // halves away from zero
    s.height = r <= 0.0f ? 0 : r >= 4294967295.0f ? 4294967295u : std::uint32_t(r);
  } else {
    s.width = width;
    s.height = height;
  }
  if (s.height == 0) s.height = 1;
  s.bytes_per_row = std::uint32_t((std::uint64_t{s.width} + 7) / 8);
  return s;
}

Result<std::vector<std::uint8_t>> logo_bytes_from_image(const std::vector<std::uint8_t>& image,
                                                        std::uint32_t max_width) {
  // The size of the logo comes from the file's own size, whatever size the decoder delivered.
  auto decoded =
      image::decode_image_for_target(image, [max_width](std::uint32_t w, std::uint32_t h) {
        const LogoSize target = logo_size(w, h, max_width);
        return std::pair<std::uint32_t, std::uint32_t>{8 * target.bytes_per_row, target.height};
      });
  if (!decoded) return err(kDecodeError + decoded.error());
  const LogoSize s = logo_size(decoded->source_width, decoded->source_height, max_width);
  // Larger values cannot be stated in GS v 0: refuse instead of printing a garbled image.
  if (s.height > kMaxStated)
    return err(kDecodeError + std::string("the logo would be ") + std::to_string(s.height) +
               " rows high; a printer takes at most 65535");
  if (s.bytes_per_row > kMaxStated)
    return err(kDecodeError + std::string("the logo would be ") + std::to_string(s.width) +
               " dots wide; a printer takes at most 524280");
  if (s.bytes_per_row == 0) return wrap_raster(0, s.height, {});
  const image::GreyImage grey =
      image::resize_to_grey(decoded->image, 8 * s.bytes_per_row, s.height);
  decoded->image = image::Image{};  // the colour image is no longer needed
  const std::vector<std::uint8_t> raster = pack(grey, s.bytes_per_row);
  return wrap_raster(s.bytes_per_row, s.height, raster);
}

Result<std::vector<std::uint8_t>> logo_to_escpos_bytes(const std::string& url,
                                                       std::uint32_t max_width,
                                                       const LogoOptions& options) {
  HttpGetOptions http;
  http.limit = options.download_limit;
  HttpGetOutcome got = http_get(url, http);
  if (got.failure) {
    if (got.failure->stage == HttpGetStage::request)
      return err("Error descargando logo desde '" + url + "': " + got.failure->description);
    return err("Error leyendo bytes del logo: " + got.failure->description);
  }
  return logo_bytes_from_image(got.body, max_width);
}

std::vector<std::uint8_t> insert_logo_after_init(std::vector<std::uint8_t> job,
                                                 std::vector<std::uint8_t> logo) {
  static constexpr std::uint8_t kInit[] = {0x1b, 0x40};
  const auto at = std::search(job.begin(), job.end(), std::begin(kInit), std::end(kInit));
  if (at == job.end()) {
    logo.insert(logo.end(), job.begin(), job.end());
    return logo;
  }
  job.insert(at + 2, logo.begin(), logo.end());
  return job;
}

}  // namespace norvo::printing
