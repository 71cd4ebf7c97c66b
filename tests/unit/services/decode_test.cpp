// Every format of the signature table against a small fixture, truncated files, and headers that
// announce more pixels than the decoding limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: needs FILE

#include "services/printing/image/image.hpp"

namespace norvo::printing::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(NORVO_TEST_FIXTURES) + "/logo/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

enum class Kind { colour, grey, bilevel };

struct Fixture {
  const char* file;
  Kind kind;
  int tolerance;  // lossy formats and 5-6-5 or half-float storage
};

const Fixture kFixtures[] = {
    {"colour.png", Kind::colour, 0},
    {"colour-16bit-interlaced.png", Kind::colour, 0},
    {"colour.jpg", Kind::colour, 12},
    {"colour-cmyk.jpg", Kind::colour, 24},
    {"grey.jpg", Kind::grey, 8},
    {"colour.gif", Kind::colour, 0},
    {"colour.webp", Kind::colour, 0},
    {"colour-lossy.webp", Kind::colour, 40},
    {"colour-animated.webp", Kind::colour, 0},
    {"colour.tif", Kind::colour, 0},
    {"colour-transparent.tif", Kind::colour, 0},
    {"colour-oriented.tif", Kind::colour, 0},
    {"colour-dxt1.dds", Kind::colour, 0},
    {"colour-dxt5.dds", Kind::colour, 0},
    {"colour-rgba.dds", Kind::colour, 0},
    {"colour.bmp", Kind::colour, 0},
    {"colour-4bit.bmp", Kind::colour, 0},
    {"colour-8bit.bmp", Kind::colour, 0},
    {"colour-16bit.bmp", Kind::colour, 0},
    {"colour-32bit.bmp", Kind::colour, 0},
    {"colour-top-down.bmp", Kind::colour, 0},
    {"bilevel-1bit.bmp", Kind::bilevel, 0},
    {"colour.ico", Kind::colour, 0},
    {"colour.hdr", Kind::colour, 2},
    {"colour.exr", Kind::colour, 2},
    {"colour.qoi", Kind::colour, 0},
    {"bilevel-p1.pbm", Kind::bilevel, 0},
    {"grey-p2.pgm", Kind::grey, 0},
    {"colour-p3.ppm", Kind::colour, 0},
    {"bilevel-p4.pbm", Kind::bilevel, 0},
    {"grey-p5.pgm", Kind::grey, 0},
    {"colour-p6.ppm", Kind::colour, 0},
    {"colour-p7.pam", Kind::colour, 0},
    {"colour.ff", Kind::colour, 0},
};

struct Rgb {
  int r, g, b;
};

// The colour of each 8x4 quadrant: top-left, top-right, bottom-left, bottom-right.
Rgb expected(Kind kind, int quadrant) {
  static const Rgb colour[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  static const Rgb grey[] = {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}};
  static const Rgb bilevel[] = {{0, 0, 0}, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}};
  return kind == Kind::colour ? colour[quadrant]
         : kind == Kind::grey ? grey[quadrant]
                              : bilevel[quadrant];
}

Rgb at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.pixel(x, y);
  if (img.channels <= 2) return {p[0], p[0], p[0]};
  return {p[0], p[1], p[2]};
}

TEST(DecodeImage, EveryFormatDecodesToItsSizeAndColours) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes bytes = read_fixture(f.file);
    auto img = decode_image(bytes);
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    ASSERT_EQ(img->pixels.size(), std::size_t{16} * 8 * img->channels);
    const std::uint32_t points[4][2] = {{2, 1}, {13, 1}, {2, 6}, {13, 6}};
    for (int q = 0; q < 4; ++q) {
      const Rgb got = at(*img, points[q][0], points[q][1]);
      const Rgb want = expected(f.kind, q);
      EXPECT_NEAR(got.r, want.r, f.tolerance) << "quadrant " << q;
      EXPECT_NEAR(got.g, want.g, f.tolerance) << "quadrant " << q;
      EXPECT_NEAR(got.b, want.b, f.tolerance) << "quadrant " << q;
    }
  }
}

TEST(DecodeImage, TransparentPixelsKeepTheirStoredColour) {
  auto img = decode_image(read_fixture("colour-transparent.tif"));
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(img->channels, 4u);
  EXPECT_EQ(img->pixel(2, 1)[3], 0);  // fully transparent, still red
  EXPECT_EQ(img->pixel(2, 1)[0], 255);
}

TEST(DecodeImage, TruncatedFilesAreRefused) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    Bytes bytes = read_fixture(f.file);
    bytes.resize(bytes.size() / 2);
    auto img = decode_image(bytes);
    EXPECT_FALSE(img.ok());
  }
}

TEST(DecodeImage, UnknownAndRefusedFormats) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {read_fixture("refused.avif"), "AVIF images are not supported"},
      {Bytes{'<', 'h', 't', 'm', 'l', '>'}, "unrecognised image format"},
      {Bytes{}, "unrecognised image format"},
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "unrecognised image format"},
  };
  for (const Case& c : cases) {
    auto img = decode_image(c.bytes);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error(), c.error);
  }
}

// Damaged files of every format: each must decode or fail cleanly (ASan and UBSan watch the rest).
TEST(DecodeImage, DamagedFilesFailCleanly) {
  const int rounds =
      std::getenv("NORVO_MUTATION_ROUNDS") ? std::atoi(std::getenv("NORVO_MUTATION_ROUNDS")) : 150;
  std::mt19937 rng(12345);
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes original = read_fixture(f.file);
    for (int i = 0; i < rounds; ++i) {
      Bytes b = original;
      const int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % b.size();
        switch (rng() % 4) {
          case 0:
            b[at] ^= std::uint8_t(1u << (rng() % 8));
            break;
          case 1:
            b[at] = 0xff;
            break;
          case 2:
            b[at] = 0x00;
            break;
          default:
            b.resize(std::max<std::size_t>(at, 8));
            break;
        }
      }
      auto img = decode_image(b);
      if (img.ok()) {
        EXPECT_EQ(img->pixels.size(), std::size_t{img->width} * img->height * img->channels);
      } else {
        EXPECT_FALSE(img.error().empty());
      }
    }
  }
}

// --- headers announcing far more pixels than the limit ---

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

Bytes huge_png() {
  Bytes b = read_fixture("colour.png");
  put_be32(b, 16, 100000);
  put_be32(b, 20, 100000);
  put_be32(b, 29, crc32(b.data() + 12, 17));  // IHDR type and data
  return b;
}

Bytes huge_jpeg() {
  Bytes b = read_fixture("colour.jpg");
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xff && (b[i + 1] == 0xc0 || b[i + 1] == 0xc2)) {
      b[i + 5] = 0xfd, b[i + 6] = 0xe8;  // 65000 rows
      b[i + 7] = 0xfd, b[i + 8] = 0xe8;  // 65000 columns
      break;
    }
  }
  return b;
}

Bytes huge_gif() {
  Bytes b = read_fixture("colour.gif");
  put_le16(b, 6, 65535);
  put_le16(b, 8, 65535);
  return b;
}

Bytes huge_webp() {
  Bytes b = read_fixture("colour.webp");
  if (std::memcmp(b.data() + 12, "VP8L", 4) == 0) {
    // 14 bits of width - 1, 14 bits of height - 1, then alpha and version bits.
    const std::uint32_t bits = 0x3fffu | 0x3fffu << 14 | (std::uint32_t(b[24]) & 0xf0u) << 24;
    put_le32(b, 21, bits);
  }
  return b;
}

Bytes huge_tiff() {
  Bytes b = read_fixture("colour.tif");
  const std::uint32_t ifd = std::uint32_t(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24);
  const int n = b[ifd] | b[ifd + 1] << 8;
  for (int i = 0; i < n; ++i) {
    const std::size_t e = ifd + 2 + 12 * std::size_t(i);
    const int tag = b[e] | b[e + 1] << 8, type = b[e + 2] | b[e + 3] << 8;
    if (tag != 256 && tag != 257) continue;
    if (type == 3)
      put_le16(b, e + 8, 65535);
    else
      put_le32(b, e + 8, 100000);
  }
  return b;
}

Bytes huge_exr() {
  Bytes b = read_fixture("colour.exr");
  const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
  const auto it = std::search(b.begin(), b.end(), key.begin(), key.end());
  const std::size_t at = std::size_t(it - b.begin()) + key.size() + 4;
  put_le32(b, at + 8, 99999);
  put_le32(b, at + 12, 99999);
  return b;
}

Bytes huge_dds() {
  Bytes b = read_fixture("colour-dxt1.dds");
  put_le32(b, 12, 100000);
  put_le32(b, 16, 100000);
  return b;
}

Bytes huge_bmp() {
  Bytes b = read_fixture("colour.bmp");
  put_le32(b, 18, 100000);
  put_le32(b, 22, 100000);
  return b;
}

Bytes huge_qoi() {
  Bytes b = read_fixture("colour.qoi");
  put_be32(b, 4, 100000);
  put_be32(b, 8, 100000);
  return b;
}

Bytes huge_farbfeld() {
  Bytes b = read_fixture("colour.ff");
  put_be32(b, 8, 100000);
  put_be32(b, 12, 100000);
  return b;
}

// The chunk CRC-32 guards every compressed byte of a PNG; zlib's own Adler-32 over the inflated
// data is not checked again (it costs a pass over the whole image).
TEST(DecodeImage, PngChunkCrcIsCheckedAndTheZlibChecksumIsNot) {
  const Bytes original = read_fixture("colour.png");
  std::size_t at = 8;  // the IDAT chunk: length, type, data, CRC
  while (at + 8 <= original.size() &&
         std::string(original.begin() + long(at) + 4, original.begin() + long(at) + 8) != "IDAT") {
    at += 12 + (std::size_t{original[at]} << 24 | std::size_t{original[at + 1]} << 16 |
                std::size_t{original[at + 2]} << 8 | original[at + 3]);
  }
  ASSERT_LT(at + 8, original.size());
  const std::size_t length = std::size_t{original[at]} << 24 | std::size_t{original[at + 1]} << 16 |
                             std::size_t{original[at + 2]} << 8 | original[at + 3];
  const std::size_t adler = at + 8 + length - 4;  // the zlib stream's last four bytes
  const auto reference = decode_image(original);
  ASSERT_TRUE(reference) << reference.error();

  Bytes damaged = original;  // Adler-32 wrong, CRC left as it was: the CRC catches it
  damaged[adler] ^= 0x01;
  EXPECT_FALSE(decode_image(damaged));

  Bytes recrc = damaged;  // the same damage with a CRC that matches: decodes, same pixels
  put_be32(recrc, at + 8 + length, crc32(recrc.data() + at + 4, 4 + length));
  const auto decoded = decode_image(recrc);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, reference->pixels);
}

TEST(DecodeImage, HeadersBeyondTheLimitAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"PNG", huge_png()},
      {"JPEG", huge_jpeg()},
      {"GIF", huge_gif()},
      {"WebP", huge_webp()},
      {"TIFF", huge_tiff()},
      {"OpenEXR", huge_exr()},
      {"DDS", huge_dds()},
      {"BMP", huge_bmp()},
      {"QOI", huge_qoi()},
      {"farbfeld", huge_farbfeld()},
      {"HDR", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n\x02\x02")},
      {"PPM", text("P6 100000 100000 255\n")},
      {"PBM", text("P1 100000 100000\n0 1")},
      {"PAM", text("P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nENDHDR\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto img = decode_image(c.bytes);
    ASSERT_FALSE(img.ok());
    EXPECT_NE(img.error().find("exceeds the 512 MiB decoding limit"), std::string::npos)
        << img.error();
    // Refused from the header alone: no pixel buffer was filled.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A `side` x `side` grey progressive JPEG with 64 + `refinements` scans: the DC scan, a first
// scan of each AC coefficient at half precision, then a refinement scan for the first
// `refinements` of them.
Bytes progressive_jpeg(int refinements, JDIMENSION side = 16) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = side;
  c.image_height = side;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  std::vector<jpeg_scan_info> scans = {{1, {0}, 0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 0, 1});
  for (int k = 1; k <= refinements; ++k) scans.push_back({1, {0}, k, k, 1, 0});
  c.scan_info = scans.data();
  c.num_scans = int(scans.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(side);
  for (JDIMENSION y = 0; y < side; ++y) {
    for (JDIMENSION x = 0; x < side; ++x) row[x] = std::uint8_t(x * 16 + y * 3);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

TEST(DecodeImage, ProgressiveJpegWithTooManyScansIsRefused) {
  auto hundred = decode_image(progressive_jpeg(36));
  ASSERT_TRUE(hundred.ok()) << hundred.error();
  EXPECT_EQ(hundred->width, 16u);
  EXPECT_EQ(hundred->height, 16u);
  auto more = decode_image(progressive_jpeg(37));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error(), "invalid JPEG: more than 100 scans");

  // The same cap when a small target lets the file decode at 1/8 of its size.
  const auto eighth = [](std::uint32_t, std::uint32_t) {
    return std::pair<std::uint32_t, std::uint32_t>{8, 8};
  };
  auto reduced = decode_image_for_target(progressive_jpeg(36, 256), eighth);
  ASSERT_TRUE(reduced.ok()) << reduced.error();
  EXPECT_EQ(reduced->image.width, 32u);
  EXPECT_EQ(reduced->source_width, 256u);
  auto reduced_more = decode_image_for_target(progressive_jpeg(37, 256), eighth);
  ASSERT_FALSE(reduced_more.ok());
  EXPECT_EQ(reduced_more.error(), "invalid JPEG: more than 100 scans");
}

TEST(DecodeImage, CallerReservationIsAskedBeforeAnyPixelIsDecoded) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  DecodeLimits limits;
  limits.reserve = [&](std::uint32_t w, std::uint32_t h, std::uint32_t decoded_w,
                       std::uint32_t decoded_h) -> Result<std::uint64_t> {
    asked.emplace_back(w, h);
    // Every decoder here decodes at the file's own size.
    EXPECT_EQ(decoded_w, w);
    EXPECT_EQ(decoded_h, h);
    return err("refused at " + std::to_string(w) + "x" + std::to_string(h));
  };
  for (const char* name : {"colour.png", "colour.jpg", "colour.gif", "colour.webp", "colour.tif",
                           "colour.bmp", "colour.qoi", "colour.exr", "colour-p6.ppm"}) {
    SCOPED_TRACE(name);
    auto img = decode_image(read_fixture(name), limits);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error(), "refused at 16x8");
  }
  EXPECT_EQ(asked.size(), 9u);
}

TEST(DecodeImage, HeaderPromisingMorePixelsThanTheDataHoldsIsRefused) {
  // Within the limit, but the file cannot hold what its header announces.
  const Bytes cases[] = {
      text("P6 8000 8000 255\n\x01\x02\x03"),
      [] {
        Bytes b = read_fixture("colour.ff");
        put_be32(b, 8, 8000);
        put_be32(b, 12, 8000);
        return b;
      }(),
      [] {
        Bytes b = read_fixture("colour.bmp");
        put_le32(b, 18, 8000);
        put_le32(b, 22, 8000);
        return b;
      }(),
  };
  for (const Bytes& b : cases) {
    auto img = decode_image(b);
    ASSERT_FALSE(img.ok());
    EXPECT_NE(img.error().find("truncated"), std::string::npos) << img.error();
  }
}

}  // namespace
}  // namespace norvo::printing::image
