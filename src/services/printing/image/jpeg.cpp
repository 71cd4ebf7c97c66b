// JPEG through libjpeg-turbo. Its errors and warnings leave by longjmp: a truncated file only
// warns and fills the rest grey, so a warning is an error here.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>  // needs size_t and FILE declared first

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string message;
};

void keep_message(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX] = {};
  cinfo->err->format_message(cinfo, text);
  if (e->message.empty()) e->message = text;
}

void on_error(j_common_ptr cinfo) {
  keep_message(cinfo);
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  on_error(cinfo);
}

// Each scan of a progressive file is one more pass over the whole image. Encoders write 6 to 10
// (libjpeg's standard script) and rarely more than about 20 with tuned scripts; a file with
// hundreds of tiny scans only costs time.
constexpr int kMaxScans = 100;

void check_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  e->message = "more than " + std::to_string(kMaxScans) + " scans";
  std::longjmp(e->jump, 1);
}

struct Decompress {
  jpeg_decompress_struct cinfo{};
  ~Decompress() { jpeg_destroy_decompress(&cinfo); }
};

// Adobe writes CMYK inverted; other writers store plain ink values.
void cmyk_to_rgb(std::uint8_t* row, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* s = row + x * 4;
    unsigned c = s[0], m = s[1], y = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    std::uint8_t* d = row + x * 3;
    d[0] = std::uint8_t((c * k + 127) / 255);
    d[1] = std::uint8_t((m * k + 127) / 255);
    d[2] = std::uint8_t((y * k + 127) / 255);
  }
}

struct JpegRead {
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  Decompress d;
  Image image;
  std::uint32_t source_width = 0, source_height = 0;
  std::vector<std::uint8_t> cmyk_row;
};

// The state lives in the caller's frame, so nothing local to the setjmp frame survives a longjmp.
Result<void> read_jpeg(JpegRead& s, Bytes bytes, const DecodeLimits& limits,
                       const MinSize* min_size) {
  auto& d = s.d;
  if (setjmp(s.errors.jump)) return err("invalid JPEG: " + s.errors.message);
  jpeg_create_decompress(&d.cinfo);  // destroying a zeroed struct that was never created is safe

  d.cinfo.mem->max_memory_to_use = long(limits.max_bytes);  // no backing store: refuses beyond
  s.progress.progress_monitor = check_scans;
  d.cinfo.progress = &s.progress;
  jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  s.source_width = d.cinfo.image_width;
  s.source_height = d.cinfo.image_height;
  const auto [min_width, min_height] = min_size ? (*min_size)(s.source_width, s.source_height)
                                                : std::pair<std::uint32_t, std::uint32_t>{};
  for (unsigned denom = 8; min_width > 0 && denom > 1; denom /= 2) {
    // libjpeg rounds scaled sizes up.
    if ((s.source_width + denom - 1) / denom >= min_width &&
        (s.source_height + denom - 1) / denom >= min_height) {
      d.cinfo.scale_num = 1;
      d.cinfo.scale_denom = denom;
      break;
    }
  }
  jpeg_calc_output_dimensions(&d.cinfo);
  const std::uint64_t width = d.cinfo.output_width, height = d.cinfo.output_height;
  // The limit counts the pixels at the size decoded; the caller still learns the stated size.
  const std::pair<std::uint32_t, std::uint32_t> stated{s.source_width, s.source_height};
  auto budget = check_native_size(limits, width, height, 8ull * d.cinfo.num_components, stated);
  if (!budget) return std::move(budget).take_error();

  bool cmyk = false;
  std::uint32_t channels = 3;
  switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d.cinfo.out_color_space = JCS_GRAYSCALE;
      channels = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      d.cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      d.cinfo.out_color_space = JCS_RGB;
  }
  auto img = allocate_image(limits, width, height, channels, stated);
  if (!img) return std::move(img).take_error();
  s.image = std::move(*img);
  if (cmyk) s.cmyk_row.resize(width * 4);
  // The decoder's own buffers (a progressive file keeps every coefficient) share the budget; 0
  // would mean no limit to libjpeg.
  const std::uint64_t used = s.image.pixels.size() + s.cmyk_row.size();
  d.cinfo.mem->max_memory_to_use =
      long(std::max<std::uint64_t>(*budget - std::min(*budget, used), 1));

  jpeg_start_decompress(&d.cinfo);
  const std::size_t stride = width * channels;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    std::uint8_t* out = s.image.pixels.data() + d.cinfo.output_scanline * stride;
    JSAMPROW row = cmyk ? s.cmyk_row.data() : out;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    if (cmyk) {
      cmyk_to_rgb(s.cmyk_row.data(), width, d.cinfo.saw_Adobe_marker);
      std::copy_n(s.cmyk_row.data(), stride, out);
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return ok();
}

}  // namespace

Result<Image> decode_jpeg(Bytes bytes, const DecodeLimits& limits) {
  auto scaled = decode_jpeg_at_least(bytes, limits, nullptr);
  if (!scaled) return std::move(scaled).take_error();
  return std::move(scaled->image);
}

Result<ScaledImage> decode_jpeg_at_least(Bytes bytes, const DecodeLimits& limits,
                                         const MinSize* min_size) {
  JpegRead s;
  s.d.cinfo.err = jpeg_std_error(&s.errors.mgr);
  s.errors.mgr.error_exit = on_error;
  s.errors.mgr.emit_message = on_message;
  if (auto r = read_jpeg(s, bytes, limits, min_size); !r) return std::move(r).take_error();
  return ScaledImage{std::move(s.image), s.source_width, s.source_height};
}

}  // namespace norvo::printing::image::detail
