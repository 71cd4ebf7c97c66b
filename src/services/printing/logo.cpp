#include "services/printing/logo.hpp"

#include <algorithm>
#include <cmath>
#include <new>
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
  const std::uint8_t tail[] = {0x0a, 0x1b, 0x61, 0x00};
  // Sized once and copied into: insert() after reserve() trips false bounds warnings in GCC 12.
  out.resize(sizeof head + raster.size() + sizeof tail);
  auto at = std::copy(std::begin(head), std::end(head), out.begin());
  at = std::copy(raster.begin(), raster.end(), at);
  std::copy(std::begin(tail), std::end(tail), at);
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

namespace {

// Larger values cannot be stated in GS v 0: refuse instead of printing a garbled image.
Result<void> check_printable(const LogoSize& s) {
  if (s.height > kMaxStated)
    return err("the logo would be " + std::to_string(s.height) +
               " rows high; a printer takes at most 65535");
  if (s.bytes_per_row > kMaxStated)
    return err("the logo would be " + std::to_string(s.width) +
               " dots wide; a printer takes at most 524280");
  return ok();
}

// Everything the logo needs beside the decoded pixels: the resize with its grey output, the
// raster and the wrapped copy.
std::uint64_t pipeline_bytes(std::uint32_t width, std::uint32_t height, const LogoSize& s) {
  if (s.bytes_per_row == 0) return 0;
  const std::uint64_t raster = std::uint64_t{s.bytes_per_row} * s.height;
  return image::resize_to_grey_bytes(width, height, 8 * s.bytes_per_row, s.height) + 2 * raster +
         15;
}

}  // namespace

Result<std::vector<std::uint8_t>> logo_bytes_from_image(const std::vector<std::uint8_t>& image,
                                                        std::uint32_t max_width,
                                                        std::uint64_t memory_limit) {
  image::DecodeLimits limits;
  limits.max_bytes = memory_limit;
  // Runs on the header's size, so a logo the printer cannot take costs no decoding at all; the
  // scaling buffers are those for the size actually decoded.
  limits.reserve = [max_width](std::uint32_t w, std::uint32_t h, std::uint32_t decoded_w,
                               std::uint32_t decoded_h) -> Result<std::uint64_t> {
    const LogoSize s = logo_size(w, h, max_width);
    if (auto r = check_printable(s); !r) return std::move(r).take_error();
    return pipeline_bytes(decoded_w, decoded_h, s);
  };
  // The size of the logo comes from the file's own size, whatever size the decoder delivered.
  auto decoded = image::decode_image_for_target(
      image,
      [max_width](std::uint32_t w, std::uint32_t h) {
        const LogoSize target = logo_size(w, h, max_width);
        return std::pair<std::uint32_t, std::uint32_t>{8 * target.bytes_per_row, target.height};
      },
      limits);
  if (!decoded) return err(kDecodeError + decoded.error());
  const LogoSize s = logo_size(decoded->source_width, decoded->source_height, max_width);
  if (auto r = check_printable(s); !r) return err(kDecodeError + r.error());
  if (s.bytes_per_row == 0) return wrap_raster(0, s.height, {});
  try {
    const image::GreyImage grey =
        image::resize_to_grey(decoded->image, 8 * s.bytes_per_row, s.height);
    decoded->image = image::Image{};  // the colour image is no longer needed
    const std::vector<std::uint8_t> raster = pack(grey, s.bytes_per_row);
    return wrap_raster(s.bytes_per_row, s.height, raster);
  } catch (const std::bad_alloc&) {
    // Within the limit but beyond what the system can give now: the job prints without a logo.
    return err(kDecodeError + std::string("not enough memory to scale the image"));
  }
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
  return logo_bytes_from_image(got.body, max_width, options.memory_limit);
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
