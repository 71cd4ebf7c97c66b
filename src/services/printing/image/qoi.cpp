// QOI through qoi.h. qoi_decode pads a short stream with the last pixel and reports success, so the
// header and the length of the chunk stream are checked here first.
#include <climits>
#include <cstring>
#include <vector>

#include "services/printing/image/decoders.hpp"

namespace {

// qoi_decode allocates its pixels once: into the image being built, so they are never copied.
thread_local norvo::printing::image::PixelBuffer* qoi_target = nullptr;

void* qoi_allocate(std::size_t n) {
  if (qoi_target == nullptr) return nullptr;
  qoi_target->resize(n);
  return qoi_target->data();
}

}  // namespace

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#define QOI_MALLOC(size) qoi_allocate(size)
#define QOI_FREE(p) ((void)(p))
#include <qoi.h>

namespace norvo::printing::image::detail {
namespace {

constexpr std::size_t kHeader = 14;
constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};

// Walks the chunks without decoding colours: they must cover every pixel before the end marker.
bool chunks_cover(Bytes bytes, std::uint64_t pixels) {
  const std::size_t end = bytes.size() - sizeof kEnd;
  std::size_t p = kHeader;
  std::uint64_t n = 0;
  while (n < pixels) {
    if (p >= end) return false;
    const std::uint8_t op = bytes[p];
    std::size_t len = 1;
    std::uint64_t count = 1;
    if (op == 0xfe)
      len = 4;  // QOI_OP_RGB
    else if (op == 0xff)
      len = 5;  // QOI_OP_RGBA
    else if ((op & 0xc0) == 0x80)
      len = 2;  // QOI_OP_LUMA
    else if ((op & 0xc0) == 0xc0)
      count = (op & 0x3f) + 1;  // QOI_OP_RUN
    if (len > end - p) return false;
    p += len;
    n += count;
  }
  return true;
}

}  // namespace

Result<Image> decode_qoi(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < kHeader + sizeof kEnd) return err("invalid QOI: truncated header");
  const std::uint32_t w = be32(bytes.data() + 4), h = be32(bytes.data() + 8);
  const std::uint8_t channels = bytes[12], colorspace = bytes[13];
  if ((channels != 3 && channels != 4) || colorspace > 1) return err("invalid QOI: bad header");
  if (auto r = check_native_size(limits, w, h, 8ull * channels); !r)
    return std::move(r).take_error();
  if (std::uint64_t{w} * h >= QOI_PIXELS_MAX || bytes.size() > std::size_t(INT_MAX))
    return err("invalid QOI: image too large");
  if (std::memcmp(bytes.data() + bytes.size() - sizeof kEnd, kEnd, sizeof kEnd) != 0 ||
      !chunks_cover(bytes, std::uint64_t{w} * h))
    return err("invalid QOI: truncated data");

  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  qoi_target = &img.pixels;
  qoi_desc desc{};
  void* pixels = qoi_decode(bytes.data(), int(bytes.size()), &desc, channels);
  qoi_target = nullptr;
  if (pixels == nullptr || img.pixels.size() != std::size_t{w} * h * channels)
    return err("invalid QOI: damaged data");
  return img;
}

}  // namespace norvo::printing::image::detail
