// TIFF through libtiff, the first directory, read from memory. libtiff's RGBA reader is used with
// our own put routines for unassociated alpha (its own premultiply, and alpha is dropped later,
// so a transparent pixel must keep its stored colour) and with the rows in stored order.
#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Decodes the first directory of an in-memory TIFF into 8-bit RGBA pixels. libtiff pulls the bytes
// through callbacks that share one Source, which also keeps the error text decode_tiff reports.
// Size and format checks come first, then the reader is set up, its put routine is replaced where
// alpha is unassociated, and only then is the image allocated and filled in place. The put
// routines must be swapped between TIFFRGBAImageBegin and TIFFRGBAImageGet.
static_assert(std::endian::native == std::endian::little,
              "the RGBA raster is read as R, G, B, A bytes");

// One object serves both as the I/O handle and as the user data of the message handlers, so its
// address must stay valid until the TIFF is closed.
struct Source {
  Bytes bytes;
  toff_t pos = 0;
  std::string error;
};

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  // A seek may leave pos past the end. Testing that first keeps the subtraction below from
  // wrapping to a huge count. With 100 bytes and pos 95, a request for 10 returns 5.
  if (n < 0 || s->pos >= s->bytes.size()) return 0;
  const std::size_t take = std::min<std::size_t>(std::size_t(n), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, take);
  s->pos += take;
  return tmsize_t(take);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  const toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  // toff_t is unsigned, so a negative offset works by wrapping: 100 plus the wrapped form of -8 is
  // 92. The result is not checked against the size here; read_proc returns 0 for a position past
  // the end.
  s->pos = base + off;
  return s->pos;
}
int close_proc(thandle_t) {
  return 0;
}
toff_t size_proc(thandle_t h) {
  return static_cast<Source*>(h)->bytes.size();
}
// Zero means no mapping is available, so libtiff falls back to the read and seek callbacks.
int map_proc(thandle_t, void**, toff_t*) {
  return 0;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  // Only the first message is kept, so a later one cannot replace it. Text beyond 511 characters
  // is cut.
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;  // handled: nothing reaches stderr
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Red goes in the lowest byte: pack(1, 2, 3, 4) is 0x04030201, which lies in little-endian memory
// as 1, 2, 3, 4.
std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}
// Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255. The
// largest intermediate value still fits 32 bits.
std::uint32_t to_8(std::uint16_t v) {
  return (std::uint32_t{v} * 255 + 32767) / 65535;
}

// Interleaved RGB + unassociated alpha, 8 or 16 bits, copied without premultiplying.
void put_unassociated_contig(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t,
                             std::uint32_t w, std::uint32_t h, std::int32_t fromskew,
                             std::int32_t toskew, unsigned char* pp) {
  const std::size_t spp = img->samplesperpixel;
  const bool wide = img->bitspersample == 16;
  // fromskew counts pixels, while pp moves in bytes: a skew of 2 with four 16-bit samples skips 16
  // bytes.
  const std::ptrdiff_t skip = std::ptrdiff_t(fromskew) * std::ptrdiff_t(spp) * (wide ? 2 : 1);
  for (; h > 0; --h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (wide) {
        // Reads four samples whatever spp is, which is why decode_tiff installs this routine only
        // for four or more; further samples are stepped over.
        std::uint16_t s[4];
        std::memcpy(s, pp, sizeof s);
        *cp++ = pack(to_8(s[0]), to_8(s[1]), to_8(s[2]), to_8(s[3]));
        pp += spp * 2;
      } else {
        *cp++ = pack(pp[0], pp[1], pp[2], pp[3]);
        pp += spp;
      }
    }
    // toskew is signed and counts raster pixels, not bytes.
    cp += toskew;
    pp += skip;
  }
}

// One plane per sample, the same without premultiplying.
void put_unassociated_separate(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t,
                               std::uint32_t w, std::uint32_t h, std::int32_t fromskew,
                               std::int32_t toskew, unsigned char* r, unsigned char* g,
                               unsigned char* b, unsigned char* a) {
  const bool wide = img->bitspersample == 16;
  const std::size_t bytes = wide ? 2 : 1;
  // Takes the plane pointer by reference, so each call also advances that plane by one sample.
  auto sample = [&](unsigned char*& p) {
    std::uint32_t v;
    if (wide) {
      std::uint16_t s;
      std::memcpy(&s, p, 2);
      v = to_8(s);
    } else {
      v = *p;
    }
    p += bytes;
    return v;
  };
  for (; h > 0; --h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t rv = sample(r), gv = sample(g), bv = sample(b), av = sample(a);
      *cp++ = pack(rv, gv, bv, av);
    }
    cp += toskew;
    // A plane holds one sample per pixel, so the sample count is no factor here: a skew of 3 at 16
    // bits is 6 bytes.
    const std::ptrdiff_t skip = std::ptrdiff_t(fromskew) * std::ptrdiff_t(bytes);
    r += skip, g += skip, b += skip, a += skip;
  }
}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
// Created only once TIFFRGBAImageBegin has succeeded. Being declared after the TIFF handle, it is
// destroyed before the handle closes.
struct RgbaEnd {
  TIFFRGBAImage* img;
  ~RgbaEnd() { TIFFRGBAImageEnd(img); }
};

}  // namespace

Result<Image> decode_tiff(Bytes bytes, const DecodeLimits& limits) {
  Source src;
  src.bytes = bytes;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return err("cannot start the TIFF decoder");
  // Caps each single allocation inside libtiff, not their sum.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(limits.max_bytes));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &src);
  std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("logo", "rm", &src, read_proc, write_proc,
                                                         seek_proc, close_proc, size_proc, map_proc,
                                                         unmap_proc, opts.get()));
  if (!tif) return err("invalid TIFF: " + src.error);

  // A missing size tag leaves its 0 in place, and that 0 goes to check_native_size.
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 1, spp = 1;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (auto r = check_native_size(limits, w, h, std::uint64_t{bps} * spp); !r)
    return std::move(r).take_error();

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), message)) return err(std::string("unsupported TIFF: ") + message);
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageBegin(&rgba, tif.get(), 1, message))
    return err(std::string("invalid TIFF: ") + message);
  RgbaEnd end{&rgba};
  // TIFFRGBAImageBegin sets its own requested orientation, so this must follow it; equal values
  // mean no flip.
  rgba.req_orientation = rgba.orientation;  // rows as stored: orientation is not applied
  const bool rgb = rgba.photometric == PHOTOMETRIC_RGB && rgba.samplesperpixel >= 4 &&
                   (rgba.bitspersample == 8 || rgba.bitspersample == 16);
  // Other layouts keep the put routine that libtiff chose.
  if (rgba.alpha == EXTRASAMPLE_UNASSALPHA && rgb) {
    if (rgba.isContig)
      rgba.put.contig = put_unassociated_contig;
    else
      rgba.put.separate = put_unassociated_separate;
  }

  // Four channels match the one 32-bit word per pixel that libtiff writes.
  auto img = allocate_image(limits, w, h, 4);
  if (!img) return img;
  auto* raster = reinterpret_cast<std::uint32_t*>(img->pixels.data());
  if (!TIFFRGBAImageGet(&rgba, raster, w, h))
    return err("invalid TIFF: " + (src.error.empty() ? std::string("unreadable data") : src.error));
  return img;
}

}  // namespace norvo::printing::image::detail
