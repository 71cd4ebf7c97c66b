// The interpreter and renderer on small jobs: where the ink lands, not pixel-exact text.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "escpos_support.hpp"

namespace norvo::virtual_printer {
namespace {

const std::string kWord = "HHHHHHHH";  // 8 columns, much ink

struct StyleCase {
  const char* name;
  Bytes job;
  std::function<void(const Rendered&, const Ink& plain)> check;
};

TEST(VirtualPrinterRender, TextStylesPutTheInkWhereAPrinterWould) {
  const Rendered plain_r = render(job({kInit, text(kWord), kLf}));
  const Ink plain = ink(plain_r.receipt);
  ASSERT_GT(plain.count, 100);
  ASSERT_LT(plain.max_x, 8 * kCellWidth + 2);

  const std::vector<StyleCase> cases = {
      {"bold has more ink", job({kInit, kBold, text(kWord), kLf}),
       [](const Rendered& r, const Ink& p) {
         EXPECT_GT(ink(r.receipt).count, p.count * 115 / 100);
       }},
      {"centred ink is centred", job({kInit, kCentre, text(kWord), kLf}),
       [](const Rendered& r, const Ink&) {
         const Ink k = ink(r.receipt);
         EXPECT_NEAR(k.centre_x(), 288, 6);
       }},
      {"right-aligned ink reaches the right edge", job({kInit, kRight, text(kWord), kLf}),
       [](const Rendered& r, const Ink& p) {
         const Ink k = ink(r.receipt);
         EXPECT_GE(k.max_x, 576 - 6);
         EXPECT_NEAR(k.width(), p.width(), 2);
       }},
      {"GS ! 01 doubles the height", job({kInit, size(0x01), text(kWord), kLf}),
       [](const Rendered& r, const Ink& p) {
         const Ink k = ink(r.receipt);
         EXPECT_GE(k.height(), p.height() * 18 / 10);
         EXPECT_NEAR(k.width(), p.width(), 3);
       }},
      {"GS ! 10 doubles the width", job({kInit, size(0x10), text(kWord), kLf}),
       [](const Rendered& r, const Ink& p) {
         const Ink k = ink(r.receipt);
         EXPECT_GE(k.width(), p.width() * 18 / 10);
         EXPECT_NEAR(k.height(), p.height(), 2);
       }},
      {"ESC @ resets emphasis, size and alignment",
       job({kInit, kBold, kRight, size(0x11), kInit, text(kWord), kLf}),
       [](const Rendered& r, const Ink& p) {
         const Ink k = ink(r.receipt);
         EXPECT_NEAR(k.count, p.count, p.count / 20);
         EXPECT_EQ(k.min_x, p.min_x);
       }},
      {"alignment stays in force for later lines",
       job({kInit, kCentre, text(kWord), kLf, text(kWord), kLf}),
       [](const Rendered& r, const Ink&) {
         const auto ls = lines_of(r.doc);
         ASSERT_EQ(ls.size(), 2u);
         EXPECT_EQ(ls[0].glyphs[0].x, ls[1].glyphs[0].x);
         EXPECT_GT(ls[1].glyphs[0].x, 200);
       }},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(render(c.job), plain);
  }
}

TEST(VirtualPrinterRender, TextWrapsAtTheCharacterGrid) {
  for (int width : {576, 384}) {
    SCOPED_TRACE(width);
    const int cols = width == 576 ? 48 : 32;
    const Rendered r = render(job({kInit, text(std::string(cols + 2, 'a')), kLf}), width);
    const auto ls = lines_of(r.doc);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0].glyphs.size(), static_cast<std::size_t>(cols));
    EXPECT_EQ(ls[1].glyphs.size(), 2u);
    EXPECT_EQ(ls[0].glyphs.back().x, (cols - 1) * kCellWidth);
    EXPECT_GT(ls[1].y, ls[0].y);
    EXPECT_EQ(r.receipt.width(), width);
  }
  // Double width characters take two columns each: 25 of them wrap after 24.
  const Rendered wide = render(job({kInit, size(0x10), text(std::string(25, 'a')), kLf}));
  const auto ls = lines_of(wide.doc);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].glyphs.size(), 24u);
}

TEST(VirtualPrinterRender, RasterDotsLandWhereTheBytesSay) {
  // 2 bytes per row, 3 rows: a dot at each end of row 0, nothing in row 1, a full row 2.
  const Bytes raster = {0x1D, 0x76, 0x30, 0x00, 2, 0, 3, 0, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF};
  const Rendered r = render(job({kInit, kCentre, raster, kLf}));
  const int x0 = (576 - 16) / 2;
  const Ink k = ink(r.receipt);
  EXPECT_EQ(k.count, 2 + 16);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(r.receipt.grey(x0 + x, 0) < 128, x == 0 || x == 15) << x;
    EXPECT_GE(r.receipt.grey(x0 + x, 1), 128) << x;
    EXPECT_LT(r.receipt.grey(x0 + x, 2), 128) << x;
  }

  // Mode 3 doubles both ways: one dot becomes a 2 x 2 block, left-aligned here.
  const Rendered big = render(job({kInit, {0x1D, 0x76, 0x30, 0x03, 1, 0, 1, 0, 0x40}}));
  const Ink b = ink(big.receipt);
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(b.min_x, 2);
  EXPECT_EQ(b.width(), 2);
  EXPECT_EQ(b.height(), 2);
}

TEST(VirtualPrinterRender, ACutEndsTheReceiptOrStartsANewPiece) {
  const Rendered one = render(job({kInit, text(kWord), kLf, kLf, kLf, kCut}));
  ASSERT_TRUE(std::holds_alternative<Cut>(one.doc.elements.back()));
  const int cut_y = std::get<Cut>(one.doc.elements.back()).y;
  EXPECT_EQ(one.receipt.height(), cut_y + kCutThickness);
  EXPECT_GT(cut_y, 3 * (kCellHeight + kLineSpacing) - 1);  // the three feeds are paper

  // The dashed line is drawn across the paper.
  int dark = 0;
  for (int x = 0; x < 576; ++x) dark += one.receipt.grey(x, cut_y) < 128;
  EXPECT_GT(dark, 576 / 2);

  const Rendered two = render(job({kInit, text("A"), kLf, kCut, text(kWord), kLf}));
  const auto ls = lines_of(two.doc);
  ASSERT_EQ(ls.size(), 2u);
  const int cut2 = std::get<Cut>(two.doc.elements[1]).y;
  EXPECT_GE(ls[1].y, cut2 + kCutGap);
  EXPECT_GT(ink(two.receipt, cut2 + kCutGap).count, 100);  // the second piece is printed
  EXPECT_GT(two.receipt.height(), cut2 + kCutGap);
  // GS V 66 n feeds n dots before cutting.
  const Rendered fed = render(job({kInit, {0x1D, 0x56, 66, 40}}));
  EXPECT_EQ(std::get<Cut>(fed.doc.elements.back()).y, 40);
}

TEST(VirtualPrinterRender, UnknownCommandsAreNamedInTheTranscriptAndTakeNoPaper) {
  struct Case {
    Bytes cmd;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{0x1B, 0x74, 0x63}, "[1B 74 63]"},  // a code table this printer has not: parameter consumed
      {{0x1B, 0x57, 0, 0, 0, 0, 0x40, 0x02, 0x00, 0x01}, "[1B 57 00 00 00 00 40 02 00 01]"},
      {{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x35, 0x43, 0x03}, "[1D 28 6B 03 00 35 43 03]"},  // Aztec
      {{0x1B, 0x61, 0x07}, "[1B 61 07]"},  // alignment value no printer knows
      {{0x1B, 0x01}, "[1B 01]"},           // unknown ESC: its two bytes
      {{0x07}, "[07]"},                    // a bare control byte
  };
  const Rendered plain = render(job({kInit, kCentre, text("X"), kLf}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The paper shows what a printer prints: the X alone, centred as if nothing came before.
    const Bytes b = job({kInit, kCentre, c.cmd, text("X"), kLf});
    const Rendered r = render(b);
    EXPECT_EQ(r.doc.transcript, (std::vector<std::string>{std::string(23, ' ') + c.label + "X"}));
    const auto ls = lines_of(r.doc);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(text_of(ls[0], true), "");
    EXPECT_EQ(ls[0].glyphs[0].x, lines_of(plain.doc)[0].glyphs[0].x);
    EXPECT_EQ(ink(r.receipt).count, ink(plain.receipt).count);
    EXPECT_EQ(r.receipt.height(), plain.receipt.height());

    // Asked for, the marker is a grey box on the paper, in the line.
    const Rendered m = render_with_markers(job({kInit, c.cmd, text("X"), kLf}));
    const auto ms = lines_of(m.doc);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(text_of(ms[0], true), c.label);
    EXPECT_EQ(text_of(ms[0], false), "X");
    int grey_dots = 0;
    for (int x = 0; x < static_cast<int>(c.label.size()) * kCellWidth; ++x) {
      const int g = m.receipt.grey(x, ms[0].y + 2);
      grey_dots += g > 150 && g < 230;
    }
    EXPECT_GT(grey_dots, static_cast<int>(c.label.size()) * kCellWidth / 2);
  }
  // Bytes that leave no ink add no line either: a stray NUL, BEL, SI and DC2 between lines.
  const Rendered two = render(job({kInit, text("a\n"), {0x00, 0x07, 0x0F, 0x12}, text("b\n")}));
  EXPECT_EQ(two.doc.transcript, (std::vector<std::string>{"a", "[00][07][0F][12]b"}));
  const Rendered ab = render(job({kInit, text("a\nb\n")}));
  EXPECT_EQ(two.receipt.height(), ab.receipt.height());
  EXPECT_EQ(lines_of(two.doc)[1].y, lines_of(ab.doc)[1].y);
  const Bytes long_cmd = job({{0x1D, 0x28, 0x6B, 20, 0}, Bytes(20, 0x41)});
  EXPECT_EQ(marker_label(long_cmd), "[1D 28 6B 14 00 41 41 41 ... +17 bytes]");
}

TEST(VirtualPrinterRender, DamagedInputIsShownNeverDropped) {
  // A printer set to UTF-8: invalid UTF-8 becomes U+FFFD; valid multi-byte characters stay one
  // cell each.
  const Document utf8 = interpret_escpos(job({kInit, text("a\xFF\xC3"), text("Caf\xC3\xA9"), kLf}),
                                         576, TextEncoding::Utf8);
  const Rendered bad{utf8, std::move(render_document(utf8)).value()};
  auto ls = lines_of(bad.doc);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(text_of(ls[0], false),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "Caf\xC3\xA9");
  EXPECT_EQ(ls[0].glyphs.size(), 7u);

  // Text never terminated by a line feed is printed, with a note in the transcript.
  const Rendered open = render(job({kInit, text("abc")}));
  ls = lines_of(open.doc);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(text_of(ls[0], false), "abc");
  EXPECT_EQ(open.doc.transcript, (std::vector<std::string>{"abc [no LF]"}));

  // A raster announcing more bytes than the job holds: the rows present, then a marker.
  const Rendered cut_short =
      render(job({kInit, {0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
  ASSERT_EQ(cut_short.doc.transcript.size(), 2u);
  EXPECT_EQ(cut_short.doc.transcript[1], "[GS v 0: 2 of 4294836225 raster bytes]");

  // A job far longer than any receipt is drawn up to the height limit, and says so.
  Bytes feeds = kInit;
  feeds.insert(feeds.end(), 5000, 0x0A);
  feeds.insert(feeds.end(), {'Z', 0x0A});
  const Rendered tall = render(feeds);
  EXPECT_TRUE(tall.doc.truncated);
  EXPECT_LE(tall.receipt.height(), kMaxHeight);
}

}  // namespace
}  // namespace norvo::virtual_printer

namespace norvo::virtual_printer {
namespace {

// Arbitrary bytes, rich in command prefixes: never a crash, and everything stays on the paper.
TEST(VirtualPrinterRender, ArbitraryBytesStayOnThePaper) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  const std::uint8_t interesting[] = {0x1B, 0x1D, 0x1C, 0x10, 0x0A, 0x40, 0x61, 0x45,
                                      0x21, 0x56, 0x76, 0x30, 0x28, 0x6B, 0xC3, 0xFF};
  for (int round = 0; round < 200; ++round) {
    Bytes b(static_cast<std::size_t>(next()) * 4);
    for (auto& c : b) c = (next() & 1) ? interesting[next() % 16] : next();
    for (int width : {576, 384}) {
      const Document d = interpret_escpos(b, width);
      ASSERT_GE(d.height, 1);
      ASSERT_LE(d.height, kMaxHeight);
      for (const Element& e : d.elements) {
        if (const auto* l = std::get_if<TextLine>(&e)) {
          ASSERT_LE(l->y + l->height, d.height);
          for (const Glyph& g : l->glyphs) {
            ASSERT_GE(g.x, 0);
            ASSERT_LE(g.x + g.width(), width);
          }
        } else if (const auto* r = std::get_if<Raster>(&e)) {
          ASSERT_EQ(r->bits.size(), static_cast<std::size_t>(r->rows) * r->bytes_per_row);
          ASSERT_LE(r->y + r->rows * r->scale_y, d.height);
        }
      }
      if (round % 20 == 0) {
        ASSERT_TRUE(render_document(d).ok());
      }
    }
  }
}

}  // namespace
}  // namespace norvo::virtual_printer
