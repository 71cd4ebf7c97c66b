// Large JPEG logos decode at a reduced DCT scale: the logo keeps the size the file states, and
// its raster stays all but identical to the one from a full-size decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>  // needs size_t and FILE declared first

#include "services/printing/image/image.hpp"
#include "services/printing/logo.hpp"

namespace norvo::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A w x h RGB JPEG of a logo-like picture: a dark ring, diagonal stripes and a grey ramp.
Bytes jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double dx = double(x) - w / 2.0, dy = double(y) - h / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy) / double(h);
      unsigned char v = static_cast<unsigned char>(255 * x / w);  // the ramp
      if (r > 0.25 && r < 0.35) v = 20;                           // the ring
      if ((x + y) / (w / 40) % 4 == 0 && y < h / 4) v = 0;        // the stripes
      row[3 * x] = v;
      row[3 * x + 1] = static_cast<unsigned char>(v / 2 + 60);
      row[3 * x + 2] = static_cast<unsigned char>(255 - v);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// The same pixels as a PAM, which always decodes at its own size.
Bytes pam_of(const image::Image& img) {
  const std::string head = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " +
                           std::to_string(img.height) + "\nDEPTH 3\nMAXVAL 255\nENDHDR\n";
  Bytes b(head.begin(), head.end());
  b.insert(b.end(), img.pixels.begin(), img.pixels.end());
  return b;
}

int differing_bits(const Bytes& a, const Bytes& b) {
  int n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += __builtin_popcount(unsigned(a[i] ^ b[i]));
  return n;
}

TEST(ReducedJpeg, ScaleFollowsTheTargetAndTheLogoKeepsTheStatedSize) {
  struct Case {
    std::uint32_t w, h, max_width;
    std::uint32_t decoded_w, decoded_h;  // what the decoder delivers
  };
  const Case cases[] = {
      {2403, 1603, 144, 301, 201},     // 1/8: 301 >= 2 * 144 and 201 >= 2 * 96
      {2403, 1603, 288, 601, 401},     // 1/4: 1/8 (301) would be under 2 * 288
      {2403, 1603, 300, 1202, 802},    // 1/2: 300 dots are 304, and 601 < 2 * 304
      {2403, 1603, 1000, 2403, 1603},  // less than four times the target: full size
      {2403, 1603, 5000, 2403, 1603},  // no shrinking at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                 std::to_string(c.max_width));
    const Bytes file = jpeg(c.w, c.h);
    auto scaled = image::decode_image_for_target(file, [&](std::uint32_t w, std::uint32_t h) {
      const LogoSize s = logo_size(w, h, c.max_width);
      return std::pair<std::uint32_t, std::uint32_t>{8 * s.bytes_per_row, s.height};
    });
    ASSERT_TRUE(scaled) << scaled.error();
    EXPECT_EQ(scaled->source_width, c.w);
    EXPECT_EQ(scaled->source_height, c.h);
    EXPECT_EQ(scaled->image.width, c.decoded_w);
    EXPECT_EQ(scaled->image.height, c.decoded_h);

    auto logo = logo_bytes_from_image(file, c.max_width);
    ASSERT_TRUE(logo) << logo.error();
    const LogoSize s = logo_size(c.w, c.h, c.max_width);
    ASSERT_EQ(logo->size(), 15 + std::size_t{s.bytes_per_row} * s.height);
    EXPECT_EQ((*logo)[7] | (*logo)[8] << 8, int(s.bytes_per_row));
    EXPECT_EQ((*logo)[9] | (*logo)[10] << 8, int(s.height));
  }
}

TEST(ReducedJpeg, RasterDiffersFromTheFullDecodeOnlyAtEdges) {
  const Bytes file = jpeg(2403, 1603);
  auto full = image::decode_image(file);
  ASSERT_TRUE(full) << full.error();
  const Bytes full_pam = pam_of(*full);
  for (std::uint32_t width : {300u, 576u}) {
    SCOPED_TRACE(width);
    auto reduced = logo_bytes_from_image(file, width);
    auto reference = logo_bytes_from_image(full_pam, width);
    ASSERT_TRUE(reduced && reference);
    ASSERT_EQ(reduced->size(), reference->size());
    const int dots = int(reduced->size() - 15) * 8;
    // Dots whose grey sits right at the threshold may flip; the picture stays the same.
    EXPECT_LT(differing_bits(*reduced, *reference), dots / 200);
    EXPECT_GT(differing_bits(*reduced, Bytes(reduced->size(), 0)), dots / 10);  // not blank
  }
}

TEST(ReducedJpeg, MemoryLimitCountsThePixelsAtTheSizeDecoded) {
  const Bytes file = jpeg(2403, 1603);  // 11.6 MB of pixels at full size
  std::vector<std::uint32_t> asked;
  image::DecodeLimits limits;
  limits.reserve = [&](std::uint32_t w, std::uint32_t h, std::uint32_t decoded_w,
                       std::uint32_t decoded_h) -> Result<std::uint64_t> {
    asked = {w, h, decoded_w, decoded_h};
    return std::uint64_t{0};
  };
  const auto target = [](std::uint32_t w, std::uint32_t h) {
    const LogoSize s = logo_size(w, h, 144);
    return std::pair<std::uint32_t, std::uint32_t>{8 * s.bytes_per_row, s.height};
  };
  ASSERT_TRUE(image::decode_image_for_target(file, target, limits));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{2403, 1603, 301, 201}));

  struct Case {
    std::uint32_t max_width;
    std::uint64_t limit;
    bool prints;
  };
  const Case cases[] = {
      {144, 2u << 20, true},    // 1/8 scale: 301x201 and its buffers fit in 2 MiB
      {1000, 2u << 20, false},  // full size: 11.6 MB of pixels do not
      {144, 64u << 10, false},  // even the reduced pixels with their buffers exceed 64 KiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_width) + " dots, " + std::to_string(c.limit) + " bytes");
    auto logo = logo_bytes_from_image(file, c.max_width, c.limit);
    if (c.prints) {
      ASSERT_TRUE(logo) << logo.error();
      const LogoSize s = logo_size(2403, 1603, c.max_width);
      EXPECT_EQ(logo->size(), 15 + std::size_t{s.bytes_per_row} * s.height);
    } else {
      ASSERT_FALSE(logo);
      EXPECT_NE(logo.error().find("pixels and its working buffers exceeds the"), std::string::npos)
          << logo.error();
    }
  }
}

}  // namespace
}  // namespace norvo::printing
