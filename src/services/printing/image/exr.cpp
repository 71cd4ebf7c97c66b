// OpenEXR through RgbaInputFile from memory. OpenEXR throws: everything is caught here. The header
// is read and checked on its own first, because opening the file allocates the chunk table.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <ImfTileDescription.h>
#include <ImfVersion.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Lets OpenEXR read from memory. It holds a view, so the bytes must outlive the stream and any
// file opened on it.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes bytes) : Imf::IStream("logo"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    // Testing pos_ first matters because seekg accepts any position; beyond the end, the
    // subtraction would wrap and let the read through.
    if (n < 0 || pos_ > bytes_.size() || std::size_t(n) > bytes_.size() - pos_)
      throw Iex::InputExc("the OpenEXR data is truncated");
    std::memcpy(c, bytes_.data() + pos_, std::size_t(n));
    pos_ += std::size_t(n);
    // False means that this read ended exactly at the end of the data, not that it failed; a short
    // read throws.
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

// Scan lines stored together in one chunk for each compression. check_header divides the height by
// this to get the number of chunks.
std::uint64_t lines_per_chunk(Imf::Compression c) {
  switch (c) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 1;
  }
}

void configure_library() {
  // These settings are global to the library, so they are made once, even when several threads
  // decode their first image together.
  static std::once_flag once;
  std::call_once(once, [] {
    Imf::setGlobalThreadCount(0);  // decode on the calling thread; no pool is started
    Imf::Header::setMaxImageSize(1 << 28, 1 << 28);  // backstop: our own check is stricter
    Imf::Header::setMaxTileSize(1 << 16, 1 << 16);
  });
}

// Refuses before the file is opened: pixel size, and a chunk table the file cannot hold.
Result<void> check_header(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() < 8) return err("invalid OpenEXR: truncated header");
  int version = int(le32(bytes.data() + 4));
  MemoryStream stream(bytes);
  // Skips the magic number and the version field, since readFrom expects to start at the header
  // attributes and takes the version as an argument.
  stream.seekg(8);
  Imf::Header header;
  header.readFrom(stream, version);
  const Imath::Box2i dw = header.dataWindow();
  // The data window includes both corners, hence the + 1: 0 to 99 is 100 pixels. The 64-bit type
  // keeps extreme corners from overflowing, and the origin may be negative.
  const std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1;
  const std::int64_t h = std::int64_t(dw.max.y) - dw.min.y + 1;
  if (w <= 0 || h <= 0) return err("invalid OpenEXR: empty data window");
  // Sums the stored width of all channels, so the check reflects the file's own depth: four half
  // channels make 64 bits. A header without channels counts as 16, because 0 bits would make any
  // size pass.
  std::uint64_t bits = 0;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it)
    bits += it.channel().type == Imf::HALF ? 16 : 32;
  if (auto r = check_native_size(limits, std::uint64_t(w), std::uint64_t(h), bits ? bits : 16); !r)
    return std::move(r).take_error();
  std::uint64_t chunks = 0;
  if (header.hasTileDescription()) {
    const Imf::TileDescription& t = header.tileDescription();
    if (t.xSize == 0 || t.ySize == 0) return err("invalid OpenEXR: empty tiles");
    // Partial tiles count as whole ones: 100 pixels with 64-pixel tiles need 2.
    chunks =
        ((std::uint64_t(w) + t.xSize - 1) / t.xSize) * ((std::uint64_t(h) + t.ySize - 1) / t.ySize);
  } else {
    const std::uint64_t lines = lines_per_chunk(header.compression());
    // Rounded up, as the last chunk may be short: 100 lines in chunks of 16 make 7.
    chunks = (std::uint64_t(h) + lines - 1) / lines;
  }
  // The chunk table has an 8-byte offset per chunk and follows the header, where the stream now
  // stands. With 1000 bytes left, at most 125 chunks can be real; a larger count is refused before
  // the library allocates a table for it.
  if (chunks > (bytes.size() - stream.tellg()) / 8) return err("invalid OpenEXR: truncated data");
  return ok();
}

// Opens the file from its start on a fresh stream. Expects check_header to have accepted the same
// bytes, since the window size is not tested for sign again here.
Result<Image> read_pixels(Bytes bytes, const DecodeLimits& limits) {
  MemoryStream stream(bytes);
  Imf::RgbaInputFile file(stream, 0);
  const Imath::Box2i dw = file.dataWindow();
  const std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1;
  const std::int64_t h = std::int64_t(dw.max.y) - dw.min.y + 1;
  auto img = allocate_image(limits, std::uint64_t(w), std::uint64_t(h), 3);
  if (!img) return img;
  // A band of rows at a time keeps the half-float buffer small.
  constexpr std::int64_t kBand = 16;
  // Reused for every band; the last one may fill only part of it.
  std::vector<Imf::Rgba> band(std::size_t(w * kBand));
  for (std::int64_t y0 = 0; y0 < h; y0 += kBand) {
    // A height of 40 is read as 16, 16 and 8 rows.
    const std::int64_t rows = std::min(kBand, h - y0);
    const std::int64_t top = dw.min.y + y0;
    // OpenEXR addresses the buffer by absolute coordinates: shift the base to match.
    const std::intptr_t shift =
        std::intptr_t(-std::int64_t(dw.min.x) - top * w) * std::intptr_t(sizeof(Imf::Rgba));
    // The library finds pixel (x, y) at base + x + y * w. With min.x = 10, w = 100 and top = 20
    // the base moves back by 2010 pixels, so (10, 20) lands on band[0]. `top` changes with each
    // band, so the base has to be set again every time.
    file.setFrameBuffer(
        reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::intptr_t>(band.data()) + shift), 1,
        std::size_t(w));
    // The last row is inclusive, hence the - 1.
    file.readPixels(int(top), int(top + rows - 1));
    for (std::int64_t r = 0; r < rows; ++r) {
      std::uint8_t* out = img->pixels.data() + std::size_t((y0 + r) * w * 3);
      const Imf::Rgba* in = band.data() + r * w;
      for (std::int64_t x = 0; x < w; ++x) {
        // Values are clamped, not tone-mapped: 0.5 becomes 128, and 1.0 and anything brighter
        // become 255. Alpha is dropped.
        out[x * 3] = float_to_8(float(in[x].r));
        out[x * 3 + 1] = float_to_8(float(in[x].g));
        out[x * 3 + 2] = float_to_8(float(in[x].b));
      }
    }
  }
  return img;
}

}  // namespace

Result<Image> decode_exr(Bytes bytes, const DecodeLimits& limits) {
  // Must come before the first header is read, so that the library's own size limits already apply
  // to it.
  configure_library();
  try {
    if (auto r = check_header(bytes, limits); !r) return std::move(r).take_error();
    return read_pixels(bytes, limits);
  } catch (const std::exception& e) {
    // Truncated reads reported by MemoryStream arrive here too, as Iex exceptions derive from
    // std::exception.
    return err(std::string("invalid OpenEXR: ") + e.what());
  } catch (...) {
    return err("invalid OpenEXR: unknown error");
  }
}

}  // namespace norvo::printing::image::detail
