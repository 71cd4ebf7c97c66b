// How binding details word the JSON value that was found.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shell/json_describe.hpp"

namespace norvo::shell {
namespace {

// The text goes through nlohmann first, so the stored type picks the wording, not the spelling:
// `1e2` is kept as a double and comes out as `100.0`, while `70000` stays an integer and gets no
// fraction.
TEST(DescribeFound, WordsEveryKindOfParsedValue) {
  const std::pair<const char*, std::string> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-1", "integer `-1`"},
      {"0", "integer `0`"},
      {"70000", "integer `70000`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"9100.0", "floating point `9100.0`"},
      {"9100.5", "floating point `9100.5`"},
      {"-2.5", "floating point `-2.5`"},
      {"0.1", "floating point `0.1`"},
      {"0.0", "floating point `0.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e2", "floating point `100.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      // Shortest digits, padded with zeros: never the exact binary value 99999999999999991611392.
      {"1e23", "floating point `100000000000000000000000.0`"},
      // Past the 64-bit range the reader keeps a double.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"123456.789e3", "floating point `123456789.0`"},
      {"\"abc\"", "string \"abc\""},
      {"\"\"", "string \"\""},
      {R"("say \"hi\"\\")", R"(string "say \"hi\"\\")"},
      {R"("a\nb\tc")", R"(string "a\nb\tc")"},
      {"\"Café\"", "string \"Café\""},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
  };
  for (const auto& [json, wording] : cases) {
    EXPECT_EQ(describe_found(nlohmann::json::parse(json)), wording) << json;
  }
}

// The zero counts follow from the shortest digits. The maximum, 1.7976931348623157e308, has 309
// integer digits, 17 of them significant, which leaves 292 zeros.
TEST(FormatFloat, ExtremesInPositionalNotation) {
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(format_float(max), "17976931348623157" + std::string(292, '0') + ".0");
  EXPECT_EQ(format_float(-max), "-17976931348623157" + std::string(292, '0') + ".0");
  // The single digit of 5e-324 stands at the 324th decimal place, so 323 zeros come before it.
  EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
  // This is the smallest normal double: its first digit stands at decimal place 308, after 307
  // zeros, and all 17 digits follow.
  EXPECT_EQ(format_float(2.2250738585072014e-308),
            "0." + std::string(307, '0') + "22250738585072014");
  EXPECT_EQ(format_float(123.456), "123.456");
  EXPECT_EQ(format_float(1.0 / 3.0), "0.3333333333333333");
  // JSON has no text for infinities or NaN, so the table above cannot reach them; they are words
  // without the `.0` that whole floats get.
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_float(std::nan("")), "NaN");
}

TEST(InvalidTypeAndValue, JoinFoundAndExpected) {
  EXPECT_EQ(invalid_type(nlohmann::json::parse("9100.0"), "u16"),
            "invalid type: floating point `9100.0`, expected u16");
  // 70000 is the right kind of number but above the u16 maximum of 65535, so the value is blamed;
  // 9100.0 above is a float, so the type is.
  EXPECT_EQ(invalid_value(nlohmann::json::parse("70000"), "u16"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_type(nlohmann::json::parse("\"AAEC\""), "a sequence"),
            "invalid type: string \"AAEC\", expected a sequence");
}

}  // namespace
}  // namespace norvo::shell
