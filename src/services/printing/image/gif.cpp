// GIF through giflib 5: the first frame, placed on the logical screen. Records are read one by one
// (never DGifSlurp) so that each image descriptor is checked before its lines are read.
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Decodes the first image of an in-memory GIF into an RGB buffer the size of the logical screen.
// giflib pulls its input through a callback that advances a cursor over the bytes, while the
// decoder walks the records and skips extensions until an image descriptor turns up. Each line of
// the frame goes to its screen position as soon as it is read, and the area around the frame is
// blacked afterwards because the buffer starts uninitialised. The cursor must outlive the giflib
// handle, which keeps a pointer to it.
struct Source {
  Bytes bytes;
  std::size_t pos = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  // A request for 10 bytes with 4 left copies 4 and returns 4, which giflib takes as a read error.
  // pos never passes the end, so the subtraction cannot wrap.
  const std::size_t take = std::min<std::size_t>(std::size_t(n), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return int(take);
}

struct GifClose {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

Error gif_error(int code) {
  // giflib returns null for a code it does not know, and building a string from null is undefined.
  const char* text = GifErrorString(code);
  return err(std::string("invalid GIF: ") + (text ? text : "unknown error"));
}

// Interlaced frames store rows in four passes: every 8th from 0, every 8th from 4, 4th from 2,
// 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(std::size_t(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  // Entry n is the frame row that the n-th stored line belongs to. A height of 10 gives 0, 8, then
  // 4, then 2, 6, then 1, 3, 5, 7, 9, so each row appears exactly once.
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int p = 0; p < 4; ++p)
    for (int y = start[p]; y < height; y += step[p]) order.push_back(y);
  return order;
}

// The screen outside the first frame is transparent black; alpha is dropped later.
void clear_outside(Image& img, const GifImageDesc& d) {
  const std::uint64_t sw = img.width, sh = img.height;
  // All four edges are clamped to the screen. With a screen 10 wide, Left 8 and Width 5 give left
  // 8 and right 10; Left 12 gives 10 for both, so the whole row is cleared. The casts rely on the
  // caller having refused negative offsets.
  const std::uint64_t top = std::min<std::uint64_t>(std::uint64_t(d.Top), sh);
  const std::uint64_t bottom = std::min<std::uint64_t>(top + std::uint64_t(d.Height), sh);
  const std::uint64_t left = std::min<std::uint64_t>(std::uint64_t(d.Left), sw);
  const std::uint64_t right = std::min<std::uint64_t>(left + std::uint64_t(d.Width), sw);
  std::uint8_t* px = img.pixels.data();
  for (std::uint64_t y = 0; y < sh; ++y) {
    std::uint8_t* row = px + y * sw * 3;
    if (y < top || y >= bottom) {
      std::memset(row, 0, sw * 3);
      continue;
    }
    std::memset(row, 0, left * 3);
    std::memset(row + right * 3, 0, (sw - right) * 3);
  }
}

}  // namespace

Result<Image> decode_gif(Bytes bytes, const DecodeLimits& limits) {
  Source src;
  src.bytes = bytes;
  int code = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, read_bytes, &code));
  if (!gif) return gif_error(code);
  const std::uint64_t sw = std::uint64_t(gif->SWidth), sh = std::uint64_t(gif->SHeight);
  if (auto r = check_native_size(limits, sw, sh, 8); !r) return std::move(r).take_error();
  // Alpha is dropped later, so only RGB is kept.
  auto img = allocate_image(limits, sw, sh, 3);
  if (!img) return img;

  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_error(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return err("invalid GIF: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR) return gif_error(gif->Error);
      // The sub-blocks must be read up to the null that ends them, or the next record would be
      // looked for in the middle of the extension.
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_error(gif->Error);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error(gif->Error);
    const GifImageDesc& d = gif->Image;
    // The line buffer size and the unsigned casts below need positive sizes and offsets that are
    // not negative.
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
      return err("invalid GIF: bad frame size");
    // A frame's own colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return err("invalid GIF: no colour table");

    // Sized by the frame, not the screen: whole frame lines are decoded even where they are
    // clipped.
    std::vector<GifPixelType> line(std::size_t(d.Width));
    for (int y : row_order(d.Height, d.Interlace)) {
      if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return gif_error(gif->Error);
      const std::uint64_t sy = std::uint64_t(d.Top) + std::uint64_t(y);
      // Not a break, since interlaced rows do not arrive in rising order: on a screen 6 high, row
      // 8 of a frame 10 high is skipped but row 4 comes after it.
      if (sy >= sh) continue;  // parts of the frame outside the screen are not shown
      std::uint8_t* out = img->pixels.data() + sy * sw * 3;
      for (int x = 0; x < d.Width; ++x) {
        const std::uint64_t sx = std::uint64_t(d.Left) + std::uint64_t(x);
        if (sx >= sw) break;
        static constexpr GifColorType kBlack{0, 0, 0};
        const int index = line[std::size_t(x)];
        // A pixel may hold an index beyond a short colour table; it becomes black instead of
        // reading past the table.
        const GifColorType& c = index < map->ColorCount ? map->Colors[index] : kBlack;
        out[sx * 3] = c.Red;
        out[sx * 3 + 1] = c.Green;
        out[sx * 3 + 2] = c.Blue;
      }
    }
    clear_outside(*img, d);
    return img;
  }
}

}  // namespace norvo::printing::image::detail
