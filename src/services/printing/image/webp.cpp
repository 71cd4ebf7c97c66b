// WebP through libwebp; animated files through the demuxer's animation decoder, first frame.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Decodes a WebP file into 8-bit RGB or RGBA pixels. decode_webp reads the features from the
// header and hands animated files to decode_animated, which copies out the first canvas; a still
// image is decoded straight into the buffer of the result. Both paths check the size before
// allocating that buffer, and a decoding failure returns an error instead of a partly filled
// image.
struct AnimDelete {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

Result<Image> decode_animated(Bytes bytes, const DecodeLimits& limits) {
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return err("cannot start the WebP decoder");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // The demuxer validates the whole container before this returns; the canvas size is then known.
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return err("invalid WebP: damaged or truncated animation");
  const std::uint64_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const std::uint64_t ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  // The two sizes are plain numbers copied out above, so the demuxer can go before the check that
  // may return early.
  WebPDemuxDelete(demux);
  // The animation decoder keeps two canvases of its own beside ours.
  if (auto r = check_native_size(limits, cw, ch, 3 * 32); !r) return std::move(r).take_error();

  // data only points at the input, so the bytes must stay in place while this decoder lives.
  std::unique_ptr<WebPAnimDecoder, AnimDelete> dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return err("invalid WebP: damaged animation");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp))
    return err("invalid WebP: the first frame cannot be decoded");
  auto img = allocate_image(limits, cw, ch, 4);
  if (!img) return img;
  // frame belongs to the decoder and dies with it, hence the copy. MODE_RGBA gives four bytes per
  // pixel, matching the four channels allocated.
  std::memcpy(img->pixels.data(), frame, img->pixels.size());
  return img;
}

}  // namespace

Result<Image> decode_webp(Bytes bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    return err("invalid WebP: unreadable header");
  if (f.has_animation) return decode_animated(bytes, limits);
  const std::uint32_t channels = f.has_alpha ? 4 : 3;
  if (auto r = check_native_size(limits, std::uint64_t(f.width), std::uint64_t(f.height),
                                 8ull * channels);
      !r)
    return std::move(r).take_error();
  auto img = allocate_image(limits, std::uint64_t(f.width), std::uint64_t(f.height), channels);
  if (!img) return img;
  // Rows are packed without padding: 10 pixels of 3 channels take 30 bytes.
  const int stride = f.width * int(channels);
  // The call must match the channel count chosen above, since stride and buffer size derive from
  // it. Either one returns null on failure.
  const auto* done = f.has_alpha
                         ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img->pixels.data(),
                                              img->pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes.data(), bytes.size(), img->pixels.data(),
                                             img->pixels.size(), stride);
  if (done == nullptr) return err("invalid WebP: damaged or truncated data");
  return img;
}

}  // namespace norvo::printing::image::detail
