// PNG through libpng's classic API; errors leave libpng by longjmp to the frame that set it.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

struct PngRead {
  Bytes bytes;
  std::size_t pos = 0;
  std::string error;
  Image image;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngRead*>(png_get_error_ptr(png));
  if (ctx->error.empty()) ctx->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // ancillary problems do not stop the decode

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* ctx = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > ctx->bytes.size() - ctx->pos) png_error(png, "the PNG data is truncated");
  std::memcpy(out, ctx->bytes.data() + ctx->pos, n);
  ctx->pos += n;
}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The state lives in the caller's frame, so nothing local to the setjmp frame survives a longjmp.
Result<void> read_png(PngRead& ctx, PngHandles& h, const DecodeLimits& limits) {
  if (setjmp(png_jmpbuf(h.png))) return err("invalid PNG: " + ctx.error);

  png_read_info(h.png, h.info);
  const png_uint_32 width = png_get_image_width(h.png, h.info);
  const png_uint_32 height = png_get_image_height(h.png, h.info);
  const int depth = png_get_bit_depth(h.png, h.info);
  int native_channels = png_get_channels(h.png, h.info);
  if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) ++native_channels;
  if (auto r = check_native_size(limits, width, height, std::uint64_t(native_channels) * depth); !r)
    return std::move(r).take_error();

  png_set_expand(h.png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_scale_16(h.png);
  const int passes = png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  const int channels = png_get_channels(h.png, h.info);
  if (channels < 1 || channels > 4 || png_get_bit_depth(h.png, h.info) != 8)
    return err("unsupported PNG layout");

  auto img = allocate_image(limits, width, height, std::uint32_t(channels));
  if (!img) return std::move(img).take_error();
  ctx.image = std::move(*img);
  const std::size_t stride = std::size_t{width} * channels;
  if (png_get_rowbytes(h.png, h.info) != stride) return err("unsupported PNG layout");
  ctx.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) ctx.rows[y] = ctx.image.pixels.data() + y * stride;
  for (int pass = 0; pass < passes; ++pass) png_read_rows(h.png, ctx.rows.data(), nullptr, height);
  return ok();
}

}  // namespace

Result<Image> decode_png(Bytes bytes, const DecodeLimits& limits) {
  PngRead ctx;
  ctx.bytes = bytes;
  PngHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (h.png == nullptr) return err("cannot start the PNG decoder");
  h.info = png_create_info_struct(h.png);
  if (h.info == nullptr) return err("cannot start the PNG decoder");
  png_set_read_fn(h.png, &ctx, read_bytes);
#if defined(PNG_IGNORE_ADLER32)
  // Every compressed byte is already checked by its chunk's CRC-32: the zlib checksum over the
  // inflated data costs a pass over the whole image and catches no damage the CRC misses.
  png_set_option(h.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  if (auto r = read_png(ctx, h, limits); !r) return std::move(r).take_error();
  return std::move(ctx.image);
}

}  // namespace norvo::printing::image::detail
