// Tickets in a printer's code table: the selection after ESC @, the text in the table, '?' for
// what the table lacks, and every table checked against the C library's converters.

#include <iconv.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "services/printing/code_page.hpp"
#include "services/printing/ticket.hpp"

namespace norvo::printing {
namespace {

using ::testing::ElementsAreArray;

const Bytes kClosing = {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61,
                        0x00, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
const Bytes kPlainLine = {0x1B, 0x61, 0x00, 0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00};

// ESC @, the selection, one plain line holding `text`, the closing sequence.
Bytes one_line_job(const Bytes& selection, const Bytes& text) {
  Bytes out = {0x1B, 0x40};
  out.insert(out.end(), selection.begin(), selection.end());
  out.insert(out.end(), kPlainLine.begin(), kPlainLine.end());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x0A);
  out.insert(out.end(), kClosing.begin(), kClosing.end());
  return out;
}

Bytes encoded(std::string_view text, CodePage page) {
  Bytes out;
  append_in_code_page(out, text, page);
  return out;
}

struct TicketCase {
  const char* name;
  CodePage page;
  const char* text;
  Bytes selection;
  Bytes bytes;
};

void PrintTo(const TicketCase& c, std::ostream* out) {
  *out << c.name;
}

class TicketInCodePage : public ::testing::TestWithParam<TicketCase> {};

TEST_P(TicketInCodePage, SelectsTheTableAfterResetAndEncodesTheText) {
  const TicketCase& c = GetParam();
  EXPECT_THAT(build_escpos_bytes({{c.text, std::nullopt, std::nullopt, std::nullopt}}, c.page),
              ElementsAreArray(one_line_job(c.selection, c.bytes)));
}

// "Café 3,50 €" and friends; bytes from the tables' published charts.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketInCodePage,
    ::testing::Values(
        TicketCase{"Pc858EuroAtD5",
                   CodePage::kPc858,
                   "Café 3,50 €",
                   {0x1B, 0x74, 19},
                   {'C', 'a', 'f', 0x82, ' ', '3', ',', '5', '0', ' ', 0xD5}},
        TicketCase{"Wpc1252EuroAt80",
                   CodePage::kWpc1252,
                   "Café 3,50 €",
                   {0x1B, 0x74, 16},
                   {'C', 'a', 'f', 0xE9, ' ', '3', ',', '5', '0', ' ', 0x80}},
        TicketCase{"Pc437HasNoEuro",
                   CodePage::kPc437,
                   "Café 3,50 €",
                   {0x1B, 0x74, 0},
                   {'C', 'a', 'f', 0x82, ' ', '3', ',', '5', '0', ' ', '?'}},
        TicketCase{"Pc850HasNoEuroButHasAccents",
                   CodePage::kPc850,
                   "Ñandú €",
                   {0x1B, 0x74, 2},
                   {0xA5, 'a', 'n', 'd', 0xA3, ' ', '?'}},
        TicketCase{
            "Pc860Portuguese", CodePage::kPc860, "Ação", {0x1B, 0x74, 3}, {'A', 0x87, 0x84, 'o'}},
        TicketCase{"Pc863CanadianFrench",
                   CodePage::kPc863,
                   "Élève",
                   {0x1B, 0x74, 4},
                   {0x90, 'l', 0x8A, 'v', 'e'}},
        TicketCase{
            "Pc865Nordic", CodePage::kPc865, "Øl ¤", {0x1B, 0x74, 5}, {0x9D, 'l', ' ', 0xAF}},
        TicketCase{"Utf8SwitchesEncodingAndKeepsText",
                   CodePage::kUtf8,
                   "Café €",
                   {0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02},
                   {'C', 'a', 'f', 0xC3, 0xA9, ' ', 0xE2, 0x82, 0xAC}},
        TicketCase{"OneQuestionMarkPerMissingCharacter",
                   CodePage::kPc858,
                   "a😀b中",
                   {0x1B, 0x74, 19},
                   {'a', '?', 'b', '?'}},
        TicketCase{"InvalidUtf8BytesEachBecomeAQuestionMark",
                   CodePage::kWpc1252,
                   "a\xC3(\xFF\xE2\x82",
                   {0x1B, 0x74, 16},
                   {'a', '?', '(', '?', '?', '?'}},
        TicketCase{"ControlBytesPassUnchanged",
                   CodePage::kPc858,
                   "a\nb\x1B",
                   {0x1B, 0x74, 19},
                   {'a', 0x0A, 'b', 0x1B}}),
    [](const ::testing::TestParamInfo<TicketCase>& info) { return info.param.name; });

TEST(CodePage, StylesAndLineOrderAreAsWithoutATable) {
  const std::vector<TicketLine> lines = {{"Total", "right", true, true}, {"Gracias", {}, {}, {}}};
  const Bytes plain = build_escpos_bytes(lines);
  Bytes with_table = build_escpos_bytes(lines, CodePage::kWpc1252);
  // ASCII text: the same job with ESC t 16 after ESC @.
  ASSERT_EQ(with_table.size(), plain.size() + 3);
  EXPECT_THAT(Bytes(with_table.begin() + 2, with_table.begin() + 5),
              ElementsAreArray<std::uint8_t>({0x1B, 0x74, 16}));
  with_table.erase(with_table.begin() + 2, with_table.begin() + 5);
  EXPECT_EQ(with_table, plain);
}

TEST(CodePage, NamesAreExact) {
  const std::vector<std::string_view> names(code_page_names().begin(), code_page_names().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"PC437", "PC850", "PC858", "PC860", "PC863",
                                                  "PC865", "WPC1252", "UTF-8"}));
  for (std::string_view name : names) EXPECT_TRUE(code_page_named(name)) << name;
  for (const char* name : {"pc858", "PC 858", "CP858", "UTF8", "utf-8", "", " PC437"}) {
    EXPECT_FALSE(code_page_named(name)) << name;
  }
}

// The C library's converter for each table, as an independent reading of the same charts.
struct IconvTable {
  CodePage page;
  const char* iconv_name;
};

std::string iconv_decode(const char* from, std::uint8_t byte) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* in_at = in;
  char* out_at = out;
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t rc = iconv(cd, &in_at, &in_left, &out_at, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return {};
  return std::string(out, out_at);
}

TEST(CodePage, EveryTableAgreesWithTheCLibraryConverter) {
  const IconvTable tables[] = {{CodePage::kPc437, "CP437"},   {CodePage::kPc850, "CP850"},
                               {CodePage::kPc858, "CP858"},   {CodePage::kPc860, "CP860"},
                               {CodePage::kPc863, "CP863"},   {CodePage::kPc865, "CP865"},
                               {CodePage::kWpc1252, "CP1252"}};
  for (const IconvTable& t : tables) {
    SCOPED_TRACE(t.iconv_name);
    int mapped = 0;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      const std::string character = iconv_decode(t.iconv_name, static_cast<std::uint8_t>(byte));
      ASSERT_NE(character, "<no converter>");
      if (character.empty()) continue;  // a position the table leaves undefined
      ++mapped;
      EXPECT_EQ(encoded(character, t.page), Bytes{static_cast<std::uint8_t>(byte)})
          << "byte 0x" << std::hex << byte;
    }
    EXPECT_GE(mapped, 123);  // WPC1252 leaves five positions undefined, the PC tables none
  }
}

}  // namespace
}  // namespace norvo::printing
