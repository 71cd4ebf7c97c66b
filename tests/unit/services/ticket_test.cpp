// The ESC/POS job built from receipt lines, byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/printing/ticket.hpp"

namespace norvo::printing {
namespace {

using ::testing::ElementsAreArray;

// Pins the exact bytes build_escpos_bytes gives for lists of receipt lines. Each expected job has
// one frame: ESC @ in front, a block per line, then this closing sequence. job() adds the frame,
// so the parameterized cases state just the block. The first two tests spell out whole jobs and so
// check the frame without job(), and the last checks length and capacity by formula.
const Bytes kClosing = {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61,
                        0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};

// ESC @, the given line bytes, the closing sequence.
Bytes job(const Bytes& lines) {
  Bytes out = {0x1B, 0x40};
  out.insert(out.end(), lines.begin(), lines.end());
  out.insert(out.end(), kClosing.begin(), kClosing.end());
  return out;
}

TEST(BuildEscposBytes, EmptyListIsInitFeedAndCut) {
  // Two bytes of ESC @ and 15 closing bytes make 17, the fixed part that the length test starts
  // from.
  EXPECT_THAT(build_escpos_bytes({}),
              ElementsAreArray<std::uint8_t>({0x1B, 0x40, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B,
                                              0x61, 0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00}));
}

TEST(BuildEscposBytes, CenteredBoldDoubleHeightHola) {
  Bytes out = build_escpos_bytes({{"Hola", "center", true, true}});
  EXPECT_THAT(out, ElementsAreArray<std::uint8_t>({0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01,
                                                   0x1D, 0x21, 0x10, 0x48, 0x6F, 0x6C, 0x61, 0x0A,
                                                   0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61,
                                                   0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00}));
  // 2 for ESC @, 9 for the three settings, 4 letters, 1 line feed and 15 closing bytes.
  EXPECT_EQ(out.size(), 31u);
}

struct LineCase {
  const char* name;
  TicketLine line;
  Bytes bytes;  // what the line adds between ESC @ and the closing sequence
};

class OneLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OneLine, EncodesExactly) {
  EXPECT_THAT(build_escpos_bytes({GetParam().line}), ElementsAreArray(job(GetParam().bytes)));
}

// The 7-byte text is built with its length because it holds a NUL, where a plain C string would
// stop. Its literal is split because \x1B directly followed by c would be read as one longer hex
// escape. The case names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    BuildEscposBytes, OneLine,
    ::testing::Values(LineCase{"Utf8PassesThrough",
                               {"Café", std::nullopt, std::nullopt, std::nullopt},
                               {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x43, 0x61,
                                0x66, 0xC3, 0xA9, 0x0A}},
                      LineCase{"EmptyTextIsABlankLine",
                               {"", std::nullopt, std::nullopt, std::nullopt},
                               {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x0A}},
                      LineCase{"LineFeedAndEscInsideTextPassThrough",
                               {std::string("a\nb\x1B"
                                            "c\0d",
                                            7),
                                "right", false, false},
                               {0x1B, 0x61, 0x02, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x61, 0x0A,
                                0x62, 0x1B, 0x63, 0x00, 0x64, 0x0A}},
                      LineCase{"DoubleHeightIsHex10NotBold",
                               {"x", std::nullopt, std::nullopt, true},
                               {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x10, 0x78, 0x0A}},
                      LineCase{"BoldAloneIsEscE1",
                               {"x", std::nullopt, true, false},
                               {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x00, 0x78, 0x0A}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildEscposBytes, OnlyExactCenterAndRightAlign) {
  struct AlignCase {
    std::optional<std::string> align;
    std::uint8_t code;
  };
  // The last entry's explicit length of 7 keeps the NUL after center in the value, so it must not
  // match either.
  const AlignCase cases[] = {
      {"center", 0x01},  {"right", 0x02},  {std::nullopt, 0x00},
      {"left", 0x00},    {"", 0x00},       {"Center", 0x00},
      {"RIGHT", 0x00},   {"centre", 0x00}, {" center", 0x00},
      {"center ", 0x00}, {"middle", 0x00}, {std::string("center\0", 7), 0x00},
  };
  for (const AlignCase& c : cases) {
    Bytes out = build_escpos_bytes({{"t", c.align, std::nullopt, std::nullopt}});
    // 17 fixed bytes, 10 for the line and 1 letter; a shorter job stops the test before out[4] is
    // read.
    ASSERT_EQ(out.size(), 28u);
    // Bytes 0 and 1 are ESC @, 2 and 3 are ESC a, so index 4 is the alignment operand.
    EXPECT_EQ(out[4], c.code) << "align " << c.align.value_or("<absent>");
  }
}

TEST(BuildEscposBytes, EveryLineRestatesItsSettings) {
  // B sets nothing, yet its block carries all three zero settings; without them A's centring, bold
  // and double height would carry over to it.
  Bytes out = build_escpos_bytes({{"A", "center", true, true}, {"B", {}, {}, {}}});
  EXPECT_THAT(out, ElementsAreArray(
                       job({0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x10, 0x41, 0x0A,
                            0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x42, 0x0A})));
}

TEST(BuildEscposBytes, LengthIs17PlusTenPlusTextPerLineAndReservedOnce) {
  const std::vector<std::vector<TicketLine>> cases = {
      {},
      {{"", {}, {}, {}}},
      {{"Hola", "center", true, true}, {"Café", {}, false, {}}},
      std::vector<TicketLine>(1000, TicketLine{"Producto 1 x 2.50", "right", true, false}),
      {{std::string(100000, 'x'), {}, {}, {}}, {"", {}, {}, {}}},
  };
  for (const auto& lines : cases) {
    std::size_t expected = 17;
    // size() counts bytes, not characters: Café is 5, so the third case expects 17 + 14 + 15 = 46.
    for (const auto& line : lines) expected += 10 + line.text.size();
    Bytes out = build_escpos_bytes(lines);
    EXPECT_EQ(out.size(), expected) << lines.size() << " lines";
    // A reservation that is too small would make the vector grow again and one that is too large
    // would leave spare room, so equality checks the size computed beforehand.
    EXPECT_EQ(out.capacity(), expected) << "the job is allocated once, at its exact size";
    EXPECT_THAT(Bytes(out.end() - 15, out.end()), ElementsAreArray(kClosing));
  }
}

}  // namespace
}  // namespace norvo::printing
