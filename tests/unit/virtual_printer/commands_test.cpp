// The command set of thermal receipt printers: what each command does to the paper and to the
// transcript.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code128.hpp"
#include "escpos_printer.hpp"
#include "escpos_support.hpp"
#include "symbols.hpp"

namespace norvo::virtual_printer {
namespace {

Bytes esc(std::initializer_list<std::uint8_t> rest) {
  Bytes b{0x1B};
  b.insert(b.end(), rest);
  return b;
}
Bytes gs(std::initializer_list<std::uint8_t> rest) {
  Bytes b{0x1D};
  b.insert(b.end(), rest);
  return b;
}
/// GS ( k with its length for a QR code (cn 49) or PDF417 (cn 48) function.
Bytes symbol_fn(std::uint8_t cn, std::uint8_t fn, const Bytes& params) {
  const std::size_t len = params.size() + 2;
  Bytes b{
      0x1D, '(', 'k', static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8),
      cn,   fn};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}
Bytes store_qr(const std::string& data) {
  Bytes p{48};
  p.insert(p.end(), data.begin(), data.end());
  return symbol_fn(49, 80, p);
}

std::vector<std::string> transcript(const Bytes& b, int width = 576,
                                    TextEncoding enc = TextEncoding::CodeTables) {
  return interpret_escpos(b, width, enc).transcript;
}

template <class T>
std::vector<T> all_of(const Document& d) {
  std::vector<T> out;
  for (const auto& e : d.elements) {
    if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
  }
  return out;
}

TEST(VirtualPrinterCommands, TextPrintsInTheSelectedCodeTable) {
  struct Case {
    const char* name;
    Bytes job;
    TextEncoding encoding;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The factory table: UTF-8 bytes print as two PC437 characters each.
      {"UTF-8 on a PC437 printer", job({kInit, text("Caf\xC3\xA9"), kLf}), TextEncoding::CodeTables,
       "Caf├⌐"},
      {"PC437 accents", job({kInit, text("Caf\x82 \x9C\xB0"), kLf}), TextEncoding::CodeTables,
       "Café £░"},
      {"PC850", job({kInit, esc({'t', 2}), text("\xD5"), kLf}), TextEncoding::CodeTables, "ı"},
      {"PC858 has the euro where PC850 has a dotless i",
       job({kInit, esc({'t', 19}), text("\xD5"), kLf}), TextEncoding::CodeTables, "€"},
      {"PC860", job({kInit, esc({'t', 3}), text("p\x84o"), kLf}), TextEncoding::CodeTables, "pão"},
      {"PC863", job({kInit, esc({'t', 4}), text("\x86"), kLf}), TextEncoding::CodeTables, "¶"},
      {"PC865", job({kInit, esc({'t', 5}), text("\x9B"), kLf}), TextEncoding::CodeTables, "ø"},
      {"PC866", job({kInit, esc({'t', 17}), text("\x80"), kLf}), TextEncoding::CodeTables, "А"},
      {"WPC1250", job({kInit, esc({'t', 45}), text("\xA3"), kLf}), TextEncoding::CodeTables, "Ł"},
      {"WPC1251", job({kInit, esc({'t', 46}), text("\xC0"), kLf}), TextEncoding::CodeTables, "А"},
      {"WPC1252", job({kInit, esc({'t', 16}), text("\x80"), kLf}), TextEncoding::CodeTables, "€"},
      {"ESC @ returns to PC437", job({kInit, esc({'t', 16}), kInit, text("\x80"), kLf}),
       TextEncoding::CodeTables, "Ç"},
      {"an unknown table is shown and the table in force stays",
       job({kInit, esc({'t', 16}), esc({'t', 99}), text("\x80"), kLf}), TextEncoding::CodeTables,
       "[1B 74 63]€"},
      {"ESC R 2: German characters in place of ASCII ones",
       job({kInit, esc({'R', 2}), text("[\\]{|}~@"), kLf}), TextEncoding::CodeTables, "ÄÖÜäöüß§"},
      {"ESC R 3: the pound sign", job({kInit, esc({'R', 3}), text("#1"), kLf}),
       TextEncoding::CodeTables, "£1"},
      {"Kanji mode on and off is accepted", job({kInit, {0x1C, '&'}, text("A"), {0x1C, '.'}, kLf}),
       TextEncoding::CodeTables, "A"},
      {"a printer set to UTF-8", job({kInit, esc({'t', 16}), text("Caf\xC3\xA9"), kLf}),
       TextEncoding::Utf8, "Café"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = transcript(c.job, 576, c.encoding);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], c.line);
  }
}

// Each table as printers publish it, at bytes that tell it from its neighbours, and where
// printer makers added a character the standard code page leaves undefined (the euro).
TEST(VirtualPrinterCommands, CodeTablesAreThePrintersTables) {
  struct Case {
    std::uint8_t table, byte;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {0, 0x9E, "₧"},  {0, 0xE1, "ß"},  {2, 0xD5, "ı"},  {2, 0x9E, "×"},  {3, 0x84, "ã"},
      {4, 0x86, "¶"},  {5, 0x9D, "Ø"},  {13, 0x8D, "ı"}, {13, 0x9E, "Ş"}, {13, 0xD5, "€"},
      {14, 0x80, "Α"}, {14, 0x98, "α"}, {15, 0xC1, "Α"}, {15, 0xA4, "€"}, {16, 0x80, "€"},
      {16, 0x8E, "Ž"}, {17, 0x80, "А"}, {17, 0xF0, "Ё"}, {18, 0xA5, "ą"}, {19, 0xD5, "€"},
      {33, 0x80, "Ć"}, {34, 0x80, "ђ"}, {35, 0x8B, "Ð"}, {36, 0x80, "א"}, {37, 0xB0, "٠"},
      {39, 0xA3, "Ł"}, {40, 0xA4, "€"}, {40, 0xBC, "Œ"}, {44, 0xF2, "Ґ"}, {45, 0x80, "€"},
      {45, 0xA3, "Ł"}, {46, 0x88, "€"}, {46, 0xC0, "А"}, {47, 0x80, "€"}, {47, 0xC1, "Α"},
      {48, 0x80, "€"}, {48, 0xD0, "Ğ"}, {49, 0x80, "€"}, {49, 0xA4, "₪"}, {49, 0xE0, "א"},
      {50, 0x80, "€"}, {50, 0xC7, "ا"}, {51, 0x80, "€"}, {51, 0xC0, "Ą"}, {52, 0x80, "€"},
      {52, 0xD5, "Ơ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.table) + " " + std::to_string(c.byte));
    EXPECT_EQ(transcript(job({kInit, esc({'t', c.table}), Bytes{c.byte}, kLf})),
              (std::vector<std::string>{c.printed}));
  }
}

TEST(VirtualPrinterCommands, StylesChangeTheInk) {
  const Bytes word = text("HHHH");
  const Rendered plain = render(job({kInit, word, kLf}));
  const Ink p = ink(plain.receipt);
  const int line_bottom = lines_of(plain.doc)[0].y + kCellHeight;

  // Underline: a full row of ink at the bottom of the cells, one or two dots high.
  for (int dots : {1, 2}) {
    SCOPED_TRACE(dots);
    for (const Bytes& cmd : {esc({'-', static_cast<std::uint8_t>(dots)}),
                             Bytes{0x1C, '-', static_cast<std::uint8_t>('0' + dots)}}) {
      const Rendered u = render(job({kInit, cmd, word, kLf}));
      int full_rows = 0;
      for (int y = 0; y < line_bottom; ++y) {
        int dark = 0;
        for (int x = 0; x < 4 * kCellWidth; ++x) dark += u.receipt.grey(x, y) < 128;
        full_rows += dark == 4 * kCellWidth;
      }
      EXPECT_EQ(full_rows, dots);
    }
  }
  // Reverse: the cells are black, the letters white.
  const Rendered rev = render(job({kInit, gs({'B', 1}), word, kLf}));
  EXPECT_GT(ink(rev.receipt).count, 4 * kCellWidth * kCellHeight * 6 / 10);
  // ESC ! 0x30 is double width and height, 0x01 font B, 0x80 underline.
  const auto glyph0 = [](const Bytes& b) {
    return lines_of(interpret_escpos(b, 576))[0].glyphs[0];
  };
  const Glyph big = glyph0(job({kInit, esc({'!', 0x30}), word, kLf}));
  EXPECT_EQ(big.width(), 2 * kCellWidth);
  EXPECT_EQ(big.height_mul, 2);
  const Glyph small = glyph0(job({kInit, esc({'!', 0x81}), word, kLf}));
  EXPECT_EQ(small.cell_w, kFontBWidth);
  EXPECT_EQ(small.underline, 1);
  // GS ! up to eight times each way.
  const Glyph huge = glyph0(job({kInit, size(0x77), word, kLf}));
  EXPECT_EQ(huge.width(), 8 * kCellWidth);
  EXPECT_EQ(huge.height_mul, 8);
  const Rendered tall = render(job({kInit, size(0x07), word, kLf}));
  EXPECT_GE(ink(tall.receipt).height(), p.height() * 7);

  // Font B: 64 columns on 80 mm paper, 42 on 58 mm.
  for (auto [width, cols] : {std::pair{576, 64}, std::pair{384, 42}}) {
    const auto ls = lines_of(interpret_escpos(
        job({kInit, esc({'M', 1}), text(std::string(cols + 1, 'b')), kLf}), width));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0].glyphs.size(), static_cast<std::size_t>(cols));
  }
  // Upside down: the line is printed from the right edge, turned.
  const Rendered ud = render(job({kInit, esc({'{', 1}), word, kLf}));
  const Ink u = ink(ud.receipt);
  EXPECT_GE(u.max_x, 576 - 3);
  EXPECT_NEAR(u.width(), p.width(), 2);
  EXPECT_EQ(transcript(job({kInit, esc({'{', 1}), word, kLf}))[0], "HHHH");
  // Turned 90 degrees: a dash becomes a bar.
  const Ink dash = ink(render(job({kInit, text("-"), kLf})).receipt);
  const Ink bar = ink(render(job({kInit, esc({'V', 1}), text("-"), kLf})).receipt);
  EXPECT_GT(dash.width(), dash.height());
  EXPECT_GT(bar.height(), bar.width());
}

TEST(VirtualPrinterCommands, LayoutCommandsMoveThePrintPosition) {
  const auto lines = [](const Bytes& b, int width = 576) {
    return lines_of(interpret_escpos(b, width));
  };
  // ESC 3 n sets the pitch; ESC 2 restores 30 dots.
  auto ls = lines(job({kInit, esc({'3', 50}), text("a\nb\n"), esc({'2'}), text("c\nd\n")}));
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[1].y - ls[0].y, 50);
  EXPECT_EQ(ls[3].y - ls[2].y, 30);
  // A pitch smaller than the characters feeds their height.
  ls = lines(job({kInit, esc({'3', 0}), text("a\nb\n")}));
  EXPECT_EQ(ls[1].y - ls[0].y, kCellHeight);
  // ESC J n prints and feeds n dots; ESC d n prints and feeds n lines.
  ls = lines(job({kInit, text("a"), esc({'J', 40}), text("b"), esc({'d', 3}), text("c\n")}));
  EXPECT_EQ(ls[1].y - ls[0].y, 40);
  EXPECT_EQ(ls[2].y - ls[1].y, 90);
  // Printing a line feeds the paper past it: a smaller ESC J never overprints.
  for (std::uint8_t n : {0, 7}) {
    ls = lines(job({kInit, text("a"), esc({'J', n}), size(0x01), text("b"), esc({'J', n}),
                    size(0x00), text("c\n")}));
    EXPECT_EQ(ls[1].y - ls[0].y, kCellHeight);
    EXPECT_EQ(ls[2].y - ls[1].y, 2 * kCellHeight);
  }
  // With nothing to print, ESC J feeds exactly its dots.
  ls = lines(job({kInit, text("a\n"), esc({'J', 7}), text("b\n")}));
  EXPECT_EQ(ls[1].y - ls[0].y, 30 + 7);
  // HT to the default stops (every 8 columns) and to stops set by ESC D.
  EXPECT_EQ(transcript(job({kInit, text("a\tb\tc\n")}))[0], "a       b       c");
  EXPECT_EQ(transcript(job({kInit, esc({'D', 3, 10, 0}), text("a\tb\tc\n")}))[0], "a  b      c");
  // ESC $ absolute and ESC \ relative positions, in dots.
  ls = lines(job({kInit, esc({'$', 120, 0}), text("x"), esc({'\\', 24, 0}), text("y\n")}));
  EXPECT_EQ(ls[0].glyphs[0].x, 120);
  EXPECT_EQ(ls[0].glyphs[1].x, 120 + 12 + 24);
  // GS L left margin and GS W print area: lines wrap in the area, alignment works within it.
  ls = lines(job({kInit, gs({'L', 60, 0}), gs({'W', 120, 0}), text(std::string(12, 'w')), kLf}));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].glyphs.size(), 10u);
  EXPECT_EQ(ls[0].glyphs[0].x, 60);
  ls = lines(job({kInit, gs({'L', 60, 0}), gs({'W', 120, 0}), kRight, text("r\n")}));
  EXPECT_EQ(ls[0].glyphs[0].x, 60 + 120 - 12);
  // CR alone prints nothing and moves nothing.
  EXPECT_EQ(transcript(job({kInit, text("ab\r\ncd\r\n")})), (std::vector<std::string>{"ab", "cd"}));
}

TEST(VirtualPrinterCommands, ImagesInEveryFormLandWhereTheBytesSay) {
  // ESC * in its four densities: 2 columns, the first all black.
  struct Case {
    std::uint8_t m;
    int width, height;  // dots on the paper
  };
  for (const Case c : {Case{0, 4, 24}, Case{1, 2, 24}, Case{32, 4, 24}, Case{33, 2, 24}}) {
    SCOPED_TRACE(int(c.m));
    const int per_col = c.m < 32 ? 1 : 3;
    Bytes img = esc({'*', c.m, 2, 0});
    img.insert(img.end(), per_col, 0xFF);
    img.insert(img.end(), per_col, 0x00);
    const Rendered r = render(job({kInit, img, kLf}));
    const Ink k = ink(r.receipt);
    EXPECT_EQ(k.min_x, 0);
    EXPECT_EQ(k.width(), c.width / 2);
    EXPECT_EQ(k.height(), c.height);
    EXPECT_EQ(r.doc.transcript, (std::vector<std::string>{"[image " + std::to_string(c.width) +
                                                          "x" + std::to_string(c.height) + "]"}));
  }
  // Bands printed one under the other are one image in the transcript.
  Bytes bands = job({kInit, esc({'3', 24})});
  for (int i = 0; i < 3; ++i) {
    const Bytes band = job({esc({'*', 33, 8, 0}), Bytes(24, 0xAA), kLf});
    bands.insert(bands.end(), band.begin(), band.end());
  }
  EXPECT_EQ(transcript(bands), (std::vector<std::string>{"[image 8x72]"}));
  // Another image command right under the bands is another picture: one entry per command.
  const Bytes raster = gs({'v', '0', 0, 1, 0, 24, 0});
  Bytes then_raster = bands;
  then_raster.insert(then_raster.end(), raster.begin(), raster.end());
  then_raster.insert(then_raster.end(), 24, 0xFF);
  then_raster.insert(then_raster.end(), raster.begin(), raster.end());
  then_raster.insert(then_raster.end(), 24, 0xFF);
  EXPECT_EQ(transcript(then_raster),
            (std::vector<std::string>{"[image 8x72]", "[image 8x24]", "[image 8x24]"}));

  // GS ( L store (rows of dots) then print; GS 8 L the same with a 32-bit length.
  const Bytes store_rows = {0x1D, '(', 'L', 12, 0, 48, 112, 48, 1, 1, 49, 16, 0, 1, 0, 0x80, 0x01};
  const Bytes print = {0x1D, '(', 'L', 2, 0, 48, 50};
  const Rendered r = render(job({kInit, store_rows, print}));
  EXPECT_LT(r.receipt.grey(0, 0), 128);
  EXPECT_LT(r.receipt.grey(15, 0), 128);
  EXPECT_EQ(ink(r.receipt).count, 2);
  const Bytes store_8l = {0x1D, '8', 'L', 11, 0, 0, 0, 48, 112, 48, 2, 2, 49, 8, 0, 1, 0, 0x40};
  const Ink k8 = ink(render(job({kInit, store_8l, print})).receipt);
  EXPECT_EQ(k8.count, 4);  // one dot, doubled both ways
  EXPECT_EQ(k8.min_x, 2);
  // Columns of dots (fn 113): 2 columns of 8 dots, the second has its top dot.
  const Bytes store_cols = {0x1D, '(', 'L', 12, 0, 48, 113, 48, 1, 1, 49, 2, 0, 8, 0, 0x00, 0x80};
  const Rendered col = render(job({kInit, store_cols, print}));
  EXPECT_LT(col.receipt.grey(1, 0), 128);
  EXPECT_EQ(ink(col.receipt).count, 1);
  // Print without a stored picture prints nothing; the picture is gone after printing.
  EXPECT_EQ(ink(render(job({kInit, print, text("\n")})).receipt).count, 0);
  EXPECT_EQ(all_of<Raster>(interpret_escpos(job({kInit, store_rows, print, print}), 576)).size(),
            1u);
}

TEST(VirtualPrinterCommands, BarcodesOfEveryTypeAreDrawnWithTheirData) {
  struct Case {
    std::uint8_t type;  // GS k m, counted form
    std::string data;
    std::string shown;  // in the transcript
  };
  const std::vector<Case> cases = {
      {65, "01234567890", "[barcode UPC-A 012345678905]"},
      {66, "0123456", "[barcode UPC-E 01234565]"},
      {67, "400638133393", "[barcode EAN13 4006381333931]"},
      {68, "9638507", "[barcode EAN8 96385074]"},
      {69, "CODE39", "[barcode CODE39 *CODE39*]"},
      {70, "1234", "[barcode ITF 1234]"},
      {71, "A123B", "[barcode CODABAR A123B]"},
      {72, "CODE93", "[barcode CODE93 CODE93]"},
      {73, "{BNorvo", "[barcode CODE128 Norvo]"},
      {73, "{C\x0C\x22\x38", "[barcode CODE128 123456]"},  // code set C: one byte, two digits
      {73, "{AAB{Bcd", "[barcode CODE128 ABcd]"},
      {73,
       "{A\x01"
       "B{Sc{C\x07",
       "[barcode CODE128 \\x01Bc07]"},  // shift, control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    for (std::uint8_t module : {2, 3}) {
      Bytes b = job({kInit, gs({'h', 40}), gs({'w', module}),
                     gs({'k', c.type, std::uint8_t(c.data.size())}), text(c.data)});
      const Rendered r = render(b);
      EXPECT_EQ(r.doc.transcript, (std::vector<std::string>{c.shown}));
      const auto rasters = all_of<Raster>(r.doc);
      ASSERT_EQ(rasters.size(), 1u);
      EXPECT_EQ(rasters[0].rows, 40);
      const Ink k = ink(r.receipt);
      EXPECT_EQ(k.height(), 40);
      EXPECT_EQ(k.min_x, 0);             // bars start at the left edge: no quiet zone drawn
      EXPECT_EQ(k.width() % module, 0);  // whole modules
      // Every column is black or white from top to bottom.
      for (int x = k.min_x; x <= k.max_x; ++x) {
        EXPECT_EQ(r.receipt.grey(x, 0) < 128, r.receipt.grey(x, 39) < 128) << x;
      }
    }
  }
  // The NUL-terminated form, the human-readable text below, and centring.
  const Rendered hri = render(job(
      {kInit, kCentre, gs({'H', 2}), gs({'h', 30}), gs({'k', 2}), text("400638133393"), Bytes{0}}));
  EXPECT_EQ(hri.doc.transcript[0], "[barcode EAN13 4006381333931]");
  EXPECT_EQ(hri.doc.transcript[1].find_first_not_of(' '), 17u);
  EXPECT_NE(hri.doc.transcript[1].find("4006381333931"), std::string::npos);
  const Ink bars = ink(hri.receipt, 0, 30);
  EXPECT_NEAR(bars.centre_x(), 288, 3);
  EXPECT_GT(ink(hri.receipt, 30).count, 50);  // the digits
  // Data a printer refuses prints nothing but a marker that says why.
  for (const Bytes& bad :
       {gs({'k', 67, 3, '1', '2', '3'}), gs({'k', 73, 3, 'a', 'b', 'c'}),
        gs({'k', 67, 13, '4', '0', '0', '6', '3', '8', '1', '3', '3', '3', '9', '3', '2'})}) {
    const Rendered r = render(job({kInit, bad}));
    EXPECT_TRUE(all_of<Raster>(r.doc).empty());
    ASSERT_EQ(r.doc.transcript.size(), 1u);
    EXPECT_NE(r.doc.transcript[0].find("not printed"), std::string::npos) << r.doc.transcript[0];
  }
  // Wider than the paper: not printed.
  const auto wide = transcript(
      job({kInit, gs({'w', 6}), gs({'k', 73, 22}), text("{B" + std::string(20, 'W'))}), 384);
  EXPECT_NE(wide[0].find("wider than the print area"), std::string::npos);
}

// CODE128 is encoded in the code sets the data names, as a printer does; the symbol table and
// check character agree with zint's wherever zint's own choice of sets is the same.
TEST(VirtualPrinterCommands, Code128IsEncodedExactlyAsSent) {
  const auto same_as_zint = [](const std::string& sent, const std::string& plain) {
    auto ours = encode_code128(sent);
    auto theirs = encode_linear(Linear::Code128, plain);
    ASSERT_TRUE(ours.ok()) << ours.error();
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_EQ(ours->dark, theirs->dark) << plain;
    EXPECT_EQ(ours->text, plain);
  };
  for (int c = 32; c < 127; ++c) {  // every value of code set B
    const std::string ch(1, static_cast<char>(c));
    same_as_zint("{Bxy" + (c == '{' ? "{{" : ch) + "z", "xy" + ch + "z");
  }
  same_as_zint(
      "{A\x01"
      "AB",
      "\x01"
      "AB");                                    // a control character: code set A from the start
  for (int from = 0; from < 100; from += 25) {  // every value of code set C
    std::string pairs = "{C", digits;
    for (int v = from; v < from + 25; ++v) {
      pairs += static_cast<char>(v);
      digits += std::to_string(v / 10) + std::to_string(v % 10);
    }
    same_as_zint(pairs, digits);
  }

  // The sets as sent: a printer given {B draws every digit in code set B, 178 modules, where a
  // re-chosen code set C would take 156.
  const Document t =
      interpret_escpos(job({kInit, gs({'w', 2}), gs({'k', 73, 15}), text("{BTICKET-000123")}), 576);
  ASSERT_EQ(all_of<Raster>(t).size(), 1u);
  EXPECT_EQ(all_of<Raster>(t)[0].width, 356);
  EXPECT_EQ(t.transcript, (std::vector<std::string>{"[barcode CODE128 TICKET-000123]"}));
  // A shift takes one character from the other set; {1 is FNC1.
  auto shifted = encode_code128("{AAB{Sc{1");
  ASSERT_TRUE(shifted.ok());
  EXPECT_EQ(shifted->columns, 7 * 11 + 13);  // start, A, B, shift, c, FNC1, check; stop
  const std::string shift_bars = [&] {
    std::string w;
    int run = 1;
    for (int i = 3 * 11 + 1; i < 4 * 11; ++i) {
      if (shifted->dark[i] == shifted->dark[i - 1]) {
        ++run;
      } else {
        w += std::to_string(run);
        run = 1;
      }
    }
    return w + std::to_string(run);
  }();
  EXPECT_EQ(shift_bars, code128_widths(98));

  // What a printer refuses is not drawn; the transcript says why.
  struct Refused {
    std::string data;
    std::string why;
  };
  const std::vector<Refused> refused = {
      {"TICKET", "no code set at the start"},
      {"{Aabc", "code set A has no character 97"},
      {"{C\x0C\x64", "code set C takes values 0 to 99"},
      {"{C\x0C{S\x22", "code set C has no {S"},
      {"{Bab{X", "unknown {X"},
      {"{B" + std::string(60, 'W'), "wider than the print area"},  // 695 modules at 2 dots
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.data);
    const Document d =
        interpret_escpos(job({kInit, gs({'w', 2}), gs({'k', 73, std::uint8_t(r.data.size())}),
                              text(r.data), text("x\n")}),
                         576);
    EXPECT_TRUE(all_of<Raster>(d).empty());
    ASSERT_EQ(d.transcript.size(), 2u);
    EXPECT_EQ(d.transcript[0].rfind("[CODE128 not printed: " + r.why + "]", 0), 0u)
        << d.transcript[0];
    EXPECT_EQ(d.transcript[1], "x");
    EXPECT_EQ(lines_of(d)[0].y, 0);  // the refusal took no paper
  }
}

TEST(VirtualPrinterCommands, QrCodesAndPdf417AreDrawnFromTheirStoredData) {
  const std::string url = "https://norvo.example/r/1";
  const auto qr = [&](std::uint8_t module, std::uint8_t level) {
    return job({kInit, symbol_fn(49, 65, {50, 0}), symbol_fn(49, 67, {module}),
                symbol_fn(49, 69, {level}), store_qr(url), symbol_fn(49, 81, {48})});
  };
  const Rendered r4 = render(qr(4, 48));
  EXPECT_EQ(r4.doc.transcript, (std::vector<std::string>{"[qr " + url + "]"}));
  const Ink k4 = ink(r4.receipt);
  EXPECT_EQ(k4.width(), k4.height());
  EXPECT_EQ(k4.width() % 4, 0);
  const int modules = k4.width() / 4;
  EXPECT_EQ((modules - 17) % 4, 0);  // a QR code version: 21, 25, 29, ... modules
  // The finder pattern: a 7-module black ring, white ring, 3x3 black centre.
  for (int m = 0; m < 7; ++m) {
    EXPECT_LT(r4.receipt.grey(k4.min_x + m * 4 + 1, k4.min_y + 1), 128) << m;
  }
  EXPECT_GE(r4.receipt.grey(k4.min_x + 4 + 1, k4.min_y + 4 + 1), 128);
  EXPECT_LT(r4.receipt.grey(k4.min_x + 3 * 4 + 1, k4.min_y + 3 * 4 + 1), 128);
  // Twice the module size, twice the size; a higher error level, more modules.
  EXPECT_EQ(ink(render(qr(8, 48)).receipt).width(), 2 * k4.width());
  EXPECT_GT(ink(render(qr(4, 51)).receipt).width(), k4.width());
  // Model 51 is a Micro QR code: one finder pattern, 11 to 17 modules.
  const Rendered micro = render(job({kInit, symbol_fn(49, 65, {51, 0}), symbol_fn(49, 67, {4}),
                                     store_qr("12345"), symbol_fn(49, 81, {48})}));
  const Ink km = ink(micro.receipt);
  EXPECT_EQ(km.width(), km.height());
  EXPECT_GE(km.width() / 4, 11);
  EXPECT_LE(km.width() / 4, 17);
  EXPECT_GE(micro.receipt.grey(km.max_x - 1, km.min_y + 4 + 1), 128);  // no finder top right
  // Printing again prints the same data again; without stored data, a marker.
  const Document twice = interpret_escpos(job({qr(4, 48), symbol_fn(49, 81, {48})}), 576);
  EXPECT_EQ(all_of<Raster>(twice).size(), 2u);
  const auto none = transcript(job({kInit, symbol_fn(49, 81, {48})}));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].find("QR code not printed: no data stored"), std::string::npos);

  // PDF417: module width and row height in dots.
  Bytes pdf_data{48};
  pdf_data.insert(pdf_data.end(), url.begin(), url.end());
  const Rendered pdf = render(job({kInit, symbol_fn(48, 67, {2}), symbol_fn(48, 68, {3}),
                                   symbol_fn(48, 80, pdf_data), symbol_fn(48, 81, {48})}));
  EXPECT_EQ(pdf.doc.transcript, (std::vector<std::string>{"[pdf417 " + url + "]"}));
  const Ink kp = ink(pdf.receipt);
  EXPECT_EQ(kp.height() % 6, 0);  // rows of 2 x 3 dots
  EXPECT_GT(kp.width(), kp.height());
}

TEST(VirtualPrinterCommands, CutsDrawerPulsesAndTheBuzzerAreClearMarks) {
  const Rendered r = render(job({kInit,
                                 text("a\n"),
                                 esc({'p', 0, 50, 250}),
                                 esc({'p', 1, 25, 25}),
                                 {0x10, 0x14, 1, 1, 3},
                                 esc({'B', 2, 3}),
                                 gs({'V', 66, 0}),
                                 text("b\n"),
                                 gs({'V', 1}),
                                 text("c\n"),
                                 esc({'i'}),
                                 text("d\n"),
                                 gs({'V', 65, 10})}));
  EXPECT_EQ(r.doc.transcript,
            (std::vector<std::string>{"a", "[drawer pulse: pin 2, 100 ms on, 500 ms off]",
                                      "[drawer pulse: pin 5, 50 ms on, 50 ms off]",
                                      "[drawer pulse: pin 5, 300 ms]", "[buzzer: 2 x 150 ms]",
                                      "[partial cut]", "b", "[partial cut]", "c", "[partial cut]",
                                      "d", "[cut]"}));
  // They leave no ink: the paper is the same as without them.
  EXPECT_TRUE(all_of<Event>(r.doc).empty());
  EXPECT_EQ(lines_of(r.doc)[0].y + 30, std::get<Cut>(r.doc.elements[1]).y);
  // Asked for, each is a framed box across the paper, with its label.
  const Rendered m = render_with_markers(
      job({kInit, text("a\n"), esc({'p', 0, 50, 250}), {0x10, 0x14, 1, 1, 3}, esc({'B', 2, 3})}));
  const auto events = all_of<Event>(m.doc);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(m.doc.transcript,
            (std::vector<std::string>{"a", "[drawer pulse: pin 2, 100 ms on, 500 ms off]",
                                      "[drawer pulse: pin 5, 300 ms]", "[buzzer: 2 x 150 ms]"}));
  EXPECT_LT(m.receipt.grey(1, events[0].y + 1), 128);
  EXPECT_GT(ink(m.receipt, events[0].y + 4, events[0].y + events[0].height - 4).count, 100);
  // A partial cut leaves paper in the middle of the cut line; a full cut does not.
  const auto cuts = all_of<Cut>(r.doc);
  ASSERT_EQ(cuts.size(), 4u);
  EXPECT_TRUE(cuts[0].partial);
  EXPECT_FALSE(cuts[3].partial);
  int middle_dark = 0;
  for (int x = 268; x < 308; ++x) middle_dark += r.receipt.grey(x, cuts[0].y) < 128;
  EXPECT_EQ(middle_dark, 0);
  EXPECT_EQ(r.receipt.height(), cuts[3].y + kCutThickness);
  // Status requests and settings without ink leave no mark.
  EXPECT_EQ(transcript(job({kInit,
                            {0x10, 0x04, 1},
                            gs({'r', 1}),
                            gs({'a', 0}),
                            esc({'=', 1}),
                            esc({'c', '5', 0}),
                            text("x\n")})),
            (std::vector<std::string>{"x"}));
}

// A printer stays on between jobs: what a job sets lasts until ESC @, and a command or line
// the job leaves open is completed by the next job's bytes.
TEST(VirtualPrinterCommands, StateLastsFromJobToJobUntilEscAt) {
  EscposPrinter printer(PrinterSettings{});
  const auto print = [&](const Bytes& b) { return printer.print(b).transcript; };
  using Lines = std::vector<std::string>;
  // A drawer pulse left without its times takes the next job's ESC @ as them.
  EXPECT_EQ(print(job({kInit, esc({'t', 16}), text("a\n"), esc({'p', 0})})),
            (Lines{"a", "[3 bytes of an unfinished command or character wait for the next job]"}));
  EXPECT_EQ(print(job({kInit, text("\x80\n")})),
            (Lines{"[drawer pulse: pin 2, 54 ms on, 128 ms off]", "\xE2\x82\xAC"}));
  // A job without ESC @ prints in the table the last one chose; ESC @ returns to PC437.
  EXPECT_EQ(print(text("\x80\n")), (Lines{"\xE2\x82\xAC"}));
  EXPECT_EQ(print(job({kInit, text("\x80\n")})), (Lines{"\xC3\x87"}));
  // FS ( C 48 2 selects UTF-8 until ESC @; a line without its LF waits in the buffer.
  const Bytes utf8 = {0x1C, '(', 'C', 2, 0, 48, 2};
  EXPECT_EQ(print(job({utf8, text("Caf\xC3")})),
            (Lines{"[no LF: the line waits in the printer for the next job]",
                   "[1 bytes of an unfinished command or character wait for the next job]"}));
  const Document next = printer.print(text("\xA9\n"));
  EXPECT_EQ(next.transcript, (Lines{"Caf\xC3\xA9"}));
  EXPECT_EQ(lines_of(next)[0].glyphs.size(), 4u);
  EXPECT_EQ(print(job({kInit, text("\xC3\xA9\n")})), (Lines{"\xE2\x94\x9C\xE2\x8C\x90"}));
  // FS ( C 48 1 returns to the code tables; a printer set to UTF-8 returns to UTF-8 at ESC @.
  const Bytes tables = {0x1C, '(', 'C', 2, 0, 48, 1};
  EXPECT_EQ(interpret_escpos(job({tables, text("\xC3\xA9\n"), kInit, text("\xC3\xA9\n")}), 576,
                             TextEncoding::Utf8)
                .transcript,
            (Lines{"\xE2\x94\x9C\xE2\x8C\x90", "\xC3\xA9"}));
  // Switched on for each job, the same bytes print as from the factory.
  EXPECT_EQ(transcript(job({kInit, text("\x80\n")})), (Lines{"\xC3\x87"}));
  EXPECT_EQ(transcript(job({text("a\n"), esc({'p', 0})})), (Lines{"a", "[1B 70 00]"}));
  // ESC r selects the second colour: a one-colour printer prints it black, no mark.
  const Rendered red = render(job({kInit, esc({'r', 1}), text("HH\n"), esc({'r', 0})}));
  EXPECT_EQ(red.doc.transcript, (Lines{"HH"}));
  EXPECT_EQ(ink(red.receipt).count, ink(render(job({kInit, text("HH\n")})).receipt).count);
}

// Hostile jobs: announced sizes far beyond the bytes, endless stores and prints. The printer
// draws at most its longest receipt and keeps what it holds bounded.
TEST(VirtualPrinterCommands, HostileJobsStayBounded) {
  const auto bounded = [](const Document& d) {
    EXPECT_LE(d.height, kMaxHeight);
    for (const auto& e : d.elements) {
      if (const auto* l = std::get_if<TextLine>(&e)) {
        EXPECT_LE(l->y + l->height, d.height);
      }
    }
    std::size_t glyphs = 0, bits = 0;
    for (const auto& e : d.elements) {
      if (const auto* l = std::get_if<TextLine>(&e)) glyphs += l->glyphs.size();
      if (const auto* r = std::get_if<Raster>(&e)) {
        bits += r->bits.size();
        EXPECT_LE(r->x + r->bytes_per_row * 8 * r->scale_x, d.width + 8 * r->scale_x);
      }
    }
    EXPECT_LE(glyphs, static_cast<std::size_t>(kMaxGlyphs));
    EXPECT_LE(bits, kMaxRasterBytes);
  };
  // A graphics store announcing 65535 x 65535 dots with a few bytes of data, printed 10000 times.
  const Bytes store = {0x1D, '(', 'L', 11, 0, 48, 112, 48, 2, 2, 49, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes print = {0x1D, '(', 'L', 2, 0, 48, 50};
  Bytes stores = kInit, printed = kInit;
  for (int i = 0; i < 100000; ++i) stores.insert(stores.end(), store.begin(), store.end());
  for (int i = 0; i < 20000; ++i) printed.insert(printed.end(), store.begin(), store.end());
  for (int i = 0; i < 20000; ++i) printed.insert(printed.end(), print.begin(), print.end());
  const Document never_printed = interpret_escpos(stores, 576);
  bounded(never_printed);
  EXPECT_TRUE(never_printed.elements.empty());
  const Document g = interpret_escpos(printed, 576);
  bounded(g);
  EXPECT_EQ(all_of<Raster>(g).size(), 1u);  // one print of the last store; the rest print nothing
  // Text at zero feed (ESC J 0) forever: the characters drawn are capped.
  Bytes overprint = kInit;
  for (int i = 0; i < 200000; ++i) overprint.insert(overprint.end(), {'a', 0x1B, 'J', 0});
  const Document o = interpret_escpos(overprint, 576);
  bounded(o);
  EXPECT_TRUE(o.truncated);
  // The largest QR code, printed over and over: encoded once, drawn until the paper ends.
  Bytes qrs = job({kInit, symbol_fn(49, 67, {1}), store_qr(std::string(2900, 'Q'))});
  for (int i = 0; i < 5000; ++i) {
    const Bytes p = symbol_fn(49, 81, {48});
    qrs.insert(qrs.end(), p.begin(), p.end());
  }
  const Document q = interpret_escpos(qrs, 576);
  bounded(q);
  EXPECT_TRUE(q.truncated);
  // Size 8 x 8 characters, ESC * with 65535 columns, GS v 0 of 65535 x 65535.
  Bytes big = job({kInit, size(0x77), text(std::string(5000, 'M')), esc({'*', 33, 0xFF, 0xFF})});
  big.insert(big.end(), 3 * 65535, 0xFF);
  const Bytes v0 = gs({'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF});
  big.insert(big.end(), v0.begin(), v0.end());
  big.insert(big.end(), 1 << 20, 0x55);
  const Document b = interpret_escpos(big, 576);
  bounded(b);
  ASSERT_TRUE(render_document(b).ok());
}

}  // namespace
}  // namespace norvo::virtual_printer
