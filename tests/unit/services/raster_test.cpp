// Scaling, grey, threshold, packing and the GS v 0 wrapping of decoded logos, and the splice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include "services/printing/image/resize.hpp"
#include "services/printing/logo.hpp"

// The bytes a thread holds from operator new while it counts, and their peak.
namespace {
thread_local bool counting = false;
thread_local std::int64_t live = 0, peak = 0;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) peak = std::max(peak, live += std::int64_t(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && counting) live -= std::int64_t(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace norvo::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;
struct Rgba {
  std::uint8_t r, g, b, a = 255;
};

// A PAM (P7) image in memory: RGB, or RGBA when `alpha`.
Bytes pam(std::uint32_t w, std::uint32_t h,
          const std::function<Rgba(std::uint32_t, std::uint32_t)>& px, bool alpha = false) {
  const std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                           "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nENDHDR\n";
  Bytes b(head.begin(), head.end());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba p = px(x, y);
      b.insert(b.end(), {p.r, p.g, p.b});
      if (alpha) b.push_back(p.a);
    }
  return b;
}

Bytes header(std::uint8_t xl, std::uint8_t xh, std::uint8_t yl, std::uint8_t yh) {
  return {0x1b, 0x61, 0x01, 0x1d, 0x76, 0x30, 0x00, xl, xh, yl, yh};
}

void expect_wrapped(const Bytes& logo, const Bytes& head, std::size_t raster) {
  ASSERT_EQ(logo.size(), 15 + raster);
  EXPECT_EQ(Bytes(logo.begin(), logo.begin() + 11), head);
  EXPECT_EQ(Bytes(logo.end() - 4, logo.end()), (Bytes{0x0a, 0x1b, 0x61, 0x00}));
}

TEST(LogoSize, ScalesOnlyWiderImagesInFloat) {
  struct Case {
    std::uint32_t w, h, m, t, rows, b;
  };
  const Case cases[] = {
      {1000, 500, 384, 384, 192, 48},
      {100, 50, 384, 100, 50, 13},    // narrower: never enlarged
      {385, 100, 384, 384, 100, 48},  // 99.74 rounds to 100
      {384, 100, 384, 384, 100, 48},
      {4, 5, 2, 2, 3, 1},          // 2.5 rounds away from zero
      {4, 3, 2, 2, 2, 1},          // 1.5 rounds away from zero
      {1000, 1, 384, 384, 1, 48},  // 0.384 rounds to 0, then 1
      {5, 3, 0, 0, 1, 0},
      {4294967295u, 4294967295u, 4294967294u, 4294967294u, 4294967295u, 536870912u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.m));
    const LogoSize s = logo_size(c.w, c.h, c.m);
    EXPECT_EQ(s.width, c.t);
    EXPECT_EQ(s.height, c.rows);
    EXPECT_EQ(s.bytes_per_row, c.b);
  }
}

TEST(LogoBytes, ThousandByFiveHundredAt384) {
  // Left half black, right half white.
  auto logo = logo_bytes_from_image(pam(1000, 500,
                                        [](auto x, auto) {
                                          return x < 500 ? Rgba{0, 0, 0} : Rgba{255, 255, 255};
                                        }),
                                    384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(0x30, 0x00, 0xc0, 0x00), 9216);
  EXPECT_EQ(logo->size(), 9231u);
  for (std::size_t row = 0; row < 192; ++row) {
    const std::uint8_t* r = logo->data() + 11 + row * 48;
    ASSERT_EQ(r[0], 0xff) << row;   // black prints
    ASSERT_EQ(r[23], 0xff) << row;  // dots 184..191
    ASSERT_EQ(r[24], 0x00) << row;  // dots 192..199
    ASSERT_EQ(r[47], 0x00) << row;
  }
}

TEST(LogoBytes, HundredByFiftyIsStretchedToWholeBytes) {
  // White with a black last column: stretching to 104 dots carries it to the right edge.
  auto logo = logo_bytes_from_image(pam(100, 50,
                                        [](auto x, auto) {
                                          return x == 99 ? Rgba{0, 0, 0} : Rgba{255, 255, 255};
                                        }),
                                    384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(0x0d, 0x00, 0x32, 0x00), 650);
  for (std::size_t row = 0; row < 50; ++row) {
    const std::uint8_t* r = logo->data() + 11 + row * 13;
    EXPECT_EQ(r[0], 0x00);
    EXPECT_EQ(r[12] & 0x01, 0x01);  // dot 103
    EXPECT_EQ(r[11], 0x00);         // dots 88..95
  }
}

TEST(LogoBytes, NarrowImageRoundsTheHeightUp) {
  auto logo = logo_bytes_from_image(pam(385, 100, [](auto, auto) { return Rgba{9, 9, 9}; }), 384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(48, 0, 100, 0), 4800);
  for (std::size_t i = 11; i < 11 + 4800; ++i) ASSERT_EQ((*logo)[i], 0xff);
}

TEST(LogoBytes, ZeroWidthGivesTheFifteenByteLogo) {
  auto logo = logo_bytes_from_image(pam(3, 2, [](auto, auto) { return Rgba{0, 0, 0}; }), 0);
  ASSERT_TRUE(logo.ok()) << logo.error();
  EXPECT_EQ(*logo, (Bytes{0x1b, 0x61, 0x01, 0x1d, 0x76, 0x30, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0a,
                          0x1b, 0x61, 0x00}));
}

TEST(LogoBytes, GreyThresholdAndBt709WeightsAreExact) {
  // Not rescaled: each dot is its pixel. Grey 127 prints, 128 does not; 0.7152 * 178 = 127.3,
  // 0.7152 * 179 = 128.02; red 54, green 182, blue 18.
  const Rgba row[8] = {{127, 127, 127}, {128, 128, 128}, {0, 178, 0}, {0, 179, 0},
                       {255, 0, 0},     {0, 255, 0},     {0, 0, 255}, {255, 255, 255}};
  auto logo = logo_bytes_from_image(pam(8, 3, [&](auto x, auto) { return row[x]; }), 384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(1, 0, 3, 0), 3);
  EXPECT_EQ((*logo)[11], 0xaa);
  EXPECT_EQ((*logo)[12], 0xaa);
  EXPECT_EQ((*logo)[13], 0xaa);
}

TEST(LogoBytes, AlphaIsDroppedNotBlended) {
  // Fully transparent black prints black; fully transparent white stays white.
  auto logo = logo_bytes_from_image(pam(
                                        8, 1,
                                        [](auto x, auto) {
                                          return x % 2 ? Rgba{255, 255, 255, 0} : Rgba{0, 0, 0, 0};
                                        },
                                        true),
                                    384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  EXPECT_EQ((*logo)[11], 0xaa);
}

TEST(LogoBytes, SingleRowPatternSurvivesAnUnscaledStretch) {
  // 5 dots stretched to 8: black, white, black, white, black keeps its ends.
  auto logo = logo_bytes_from_image(pam(5, 1,
                                        [](auto x, auto) {
                                          return x % 2 ? Rgba{255, 255, 255} : Rgba{0, 0, 0};
                                        }),
                                    384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(1, 0, 1, 0), 1);
  EXPECT_EQ((*logo)[11] & 0x81, 0x81);
}

TEST(LogoBytes, FailuresCarryTheDecodePrefix) {
  const std::string tall = "P5 1 70000 255\n" + std::string(70000, '\0');
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {Bytes{'<', 'h', 't', 'm', 'l', '>'},
       "Error decodificando imagen del logo: unrecognised image format"},
      {Bytes(tall.begin(), tall.end()),
       "Error decodificando imagen del logo: the logo would be 70000 rows high; a printer takes "
       "at most 65535"},
  };
  for (const Case& c : cases) {
    auto logo = logo_bytes_from_image(c.bytes, 384);
    ASSERT_FALSE(logo.ok());
    EXPECT_EQ(logo.error(), c.error);
  }
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  const auto be32 = [&](std::uint32_t v) {
    png.insert(png.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                           std::uint8_t(v)});
  };
  be32(std::uint32_t(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be32(crc32(png.data() + start, png.size() - start));
}

// An 8-bit grey PNG that stops at its first, empty, IDAT chunk: only the header is there, so any
// attempt to decode it fails as truncated.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  chunk(png, "IHDR",
        {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
         std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h), 8, 0,
         0, 0, 0});
  chunk(png, "IDAT", {});
  return png;
}

TEST(LogoLimits, LogosThePrinterOrTheMemoryLimitCannotTakeAreRefusedFromTheHeader) {
  const std::string prefix = "Error decodificando imagen del logo: ";
  struct Case {
    const char* name;
    std::uint32_t w, h, max_width;
    std::string error;
  };
  const Case cases[] = {
      // 512 MiB of grey pixels: nothing is left for scaling them, whatever the width.
      {"huge, scaled down", 16384, 32768, 576,
       "image of 16384x32768 pixels and its working buffers exceeds the 512 MiB decoding limit"},
      // Unscaled, a same-size grey copy would double the memory.
      {"huge, unscaled", 16384, 32768, 16384,
       "image of 16384x32768 pixels and its working buffers exceeds the 512 MiB decoding limit"},
      {"too tall", 100, 70000, 384,
       "the logo would be 70000 rows high; a printer takes at most 65535"},
      {"too wide", 600000, 10, 600000,
       "the logo would be 600000 dots wide; a printer takes at most 524280"},
      // The control: within every limit, the same header-only file goes on to decoding and fails
      // there.
      {"decodable size", 4096, 4096, 576, "invalid PNG: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logo = logo_bytes_from_image(png_header_only(c.w, c.h), c.max_width);
    ASSERT_FALSE(logo.ok());
    EXPECT_EQ(logo.error().substr(0, prefix.size() + c.error.size()), prefix + c.error);
  }
}

TEST(LogoLimits, WorkingBuffersCountAgainstTheMemoryLimit) {
  const Bytes img = pam(64, 64, [](std::uint32_t, std::uint32_t) { return Rgba{0, 0, 0}; });
  const std::uint64_t pixels = 64 * 64 * 3;
  // The pixels alone fit; with the scaled copy, the raster and the resize buffers they do not.
  auto refused = logo_bytes_from_image(img, 32, pixels + 1024);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Error decodificando imagen del logo: image of 64x64 pixels and its working buffers "
            "exceeds the 13312 B decoding limit");
  auto logo = logo_bytes_from_image(img, 32, pixels + 64 * 1024);
  ASSERT_TRUE(logo.ok()) << logo.error();
  expect_wrapped(*logo, header(4, 0, 32, 0), 4 * 32);
}

image::Image grey_image(std::uint32_t w, std::uint32_t h,
                        const std::function<std::uint8_t(std::uint32_t)>& column) {
  image::Image img;
  img.width = w, img.height = h, img.channels = 1;
  img.pixels.resize(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) img.pixels[std::size_t{y} * w + x] = column(x);
  return img;
}

TEST(Lanczos, ShrinkingWidensTheKernelSoFineDetailAveragesOut) {
  // Alternating black and white columns shrunk three times: each output centre falls on one input
  // column, so a kernel that was not stretched would copy that column, black or white.
  const auto g =
      image::resize_to_grey(grey_image(1026, 4, [](auto x) { return x % 2 ? 255 : 0; }), 342, 2);
  ASSERT_EQ(g.pixels.size(), 684u);
  for (std::uint32_t x = 4; x < 338; ++x) EXPECT_NEAR(g.pixels[x], 128, 8) << x;
}

TEST(Lanczos, RampsSurviveShrinkingAndStretching) {
  // A linear ramp is reproduced away from the edges; the centres of output and input pixels line
  // up, so output x of a four-times shrink sits at input 4x + 1.5.
  const auto shrunk = image::resize_to_grey(
      grey_image(1024, 1, [](auto x) { return std::uint8_t(x / 4); }), 256, 1);
  for (std::uint32_t x = 4; x < 252; ++x) EXPECT_NEAR(shrunk.pixels[x], (4.0 * x + 1.5) / 4, 1.0);
  const auto stretched =
      image::resize_to_grey(grey_image(100, 1, [](auto x) { return std::uint8_t(2 * x); }), 200, 1);
  for (std::uint32_t x = 6; x < 194; ++x)
    EXPECT_NEAR(stretched.pixels[x], 2 * ((x + 0.5) / 2 - 0.5), 1.0) << x;
}

TEST(Lanczos, NeverTakesMoreMemoryThanTheLimitCountsForIt) {
  struct Case {
    std::uint32_t w, h, channels, out_w, out_h;
  };
  const Case cases[] = {
      {4000, 300, 3, 576, 43},  // a logo-sized shrink of a wide colour image
      {300, 2000, 1, 30, 200},  // grey, tall
      {100, 5000, 4, 8, 1},     // the window is taller than the image
      {64, 64, 2, 64, 64},      // same size
      {50, 20, 3, 200, 80},     // stretched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" +
                 std::to_string(c.channels));
    image::Image src;
    src.width = c.w, src.height = c.h, src.channels = c.channels;
    src.pixels.assign(std::size_t{c.w} * c.h * c.channels, 77);
    live = peak = 0;
    counting = true;
    auto out = image::resize_to_grey(src, c.out_w, c.out_h);
    counting = false;
    ASSERT_EQ(out.pixels.size(), std::size_t{c.out_w} * c.out_h);
    // The allocator may round each block up a little.
    EXPECT_LE(peak, std::int64_t(image::resize_to_grey_bytes(c.w, c.h, c.out_w, c.out_h)) + 1024);
  }
}

TEST(InsertLogo, GoesAfterTheFirstInitialiseOnly) {
  const Bytes logo{0xaa, 0xbb};
  struct Case {
    Bytes job, want;
  };
  const Case cases[] = {
      {{0x1b, 0x40, 0x41, 0x0a}, {0x1b, 0x40, 0xaa, 0xbb, 0x41, 0x0a}},
      {{0x41, 0x0a}, {0xaa, 0xbb, 0x41, 0x0a}},
      {{0x00, 0x1b, 0x40, 0x1b, 0x40}, {0x00, 0x1b, 0x40, 0xaa, 0xbb, 0x1b, 0x40}},
      {{}, {0xaa, 0xbb}},
      {{0x1b}, {0xaa, 0xbb, 0x1b}},
      {{0x41, 0x1b}, {0xaa, 0xbb, 0x41, 0x1b}},
      {{0x1b, 0x1b, 0x40}, {0x1b, 0x1b, 0x40, 0xaa, 0xbb}},
  };
  for (const Case& c : cases) EXPECT_EQ(insert_logo_after_init(c.job, logo), c.want);
}

}  // namespace
}  // namespace norvo::printing
