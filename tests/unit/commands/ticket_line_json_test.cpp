// Receipt lines read from the page's JSON: accepted forms and the exact error details.

#include <variant>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "commands/ticket_line_json.hpp"

namespace norvo::commands {
namespace {

using printing::TicketLine;

// One input with its expected outcome. The JSON text also names the generated test, through
// NameFrom.
struct LineCase {
  const char* json;
  // The alternative held here picks the branch of the test body: a TicketLine demands success, a
  // string demands failure with exactly that text.
  std::variant<TicketLine, std::string> expected;  // the line, or the error detail
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase; otherwise a failure would print the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.json;
}

class TicketLineFromJson : public ::testing::TestWithParam<LineCase> {};

TEST_P(TicketLineFromJson, ReadsLineOrGivesDetail) {
  const LineCase& c = GetParam();
  // The parse throws on malformed JSON, so each case must be valid JSON, and only the conversion
  // to a line is under test.
  Result<TicketLine> line = ticket_line_from_json(nlohmann::json::parse(c.json));
  if (const auto* want = std::get_if<TicketLine>(&c.expected)) {
    // ASSERT rather than EXPECT, because the line is dereferenced next and a failed result holds
    // none.
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line, *want);
  } else {
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), std::get<std::string>(c.expected));
  }
}

// Fields run text, align, bold, double_height; nullopt stands for a member that was absent or
// null.
const TicketLine kTotal{"Total", "right", true, std::nullopt};
const std::string kMissingText = "missing field `text`";
// Tail shared by arrays with fewer than four elements: one element gives "invalid length 1,
// expected struct TicketLine with 4 elements". Longer arrays have a wording of their own.
const std::string kTooShort = ", expected struct TicketLine with 4 elements";

// Only text is required, and it may be empty but not null; the other three read null as absent.
// The value of align is not checked against a list, so an empty string passes. A wrong type is
// reported before a missing text: {"align":5} complains about the integer, not about the field. Of
// a repeated member only the last value matters, so a bad first text does no harm while a null
// last one fails.
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, TicketLineFromJson,
    ::testing::Values(
        LineCase{R"({"text":"Hola"})", TicketLine{"Hola", {}, {}, {}}},
        LineCase{R"({"double_height":false,"bold":true,"align":"center","text":"Hola"})",
                 TicketLine{"Hola", "center", true, false}},
        LineCase{R"({"text":"A","align":null,"bold":null,"double_height":null})",
                 TicketLine{"A", {}, {}, {}}},
        LineCase{R"({"text":"","align":""})", TicketLine{"", "", {}, {}}},
        // Unknown names, including other spellings of known ones, are ignored whatever they hold.
        LineCase{R"({"size":[1,2],"Text":5,"BOLD":"x","text":"A","zz":{}})",
                 TicketLine{"A", {}, {}, {}}},
        // The last occurrence of a repeated member counts.
        LineCase{R"({"text":"A","bold":true,"text":"B","bold":false})",
                 TicketLine{"B", {}, false, {}}},
        LineCase{R"({"text":5,"text":"B"})", TicketLine{"B", {}, {}, {}}},
        LineCase{R"({"text":"A","text":null})", "invalid type: null, expected a string"},
        LineCase{R"({})", kMissingText},
        LineCase{R"({"bold":true,"align":"center","other":1})", kMissingText},
        LineCase{R"({"align":5})", "invalid type: integer `5`, expected a string"},
        LineCase{R"({"text":null})", "invalid type: null, expected a string"},
        LineCase{R"({"text":-1})", "invalid type: integer `-1`, expected a string"},
        LineCase{R"({"text":1.5})", "invalid type: floating point `1.5`, expected a string"},
        LineCase{R"({"text":true})", "invalid type: boolean `true`, expected a string"},
        LineCase{R"({"text":["a"]})", "invalid type: sequence, expected a string"},
        LineCase{R"({"text":{"a":1}})", "invalid type: map, expected a string"},
        LineCase{R"({"text":"A","align":false})",
                 "invalid type: boolean `false`, expected a string"},
        LineCase{R"({"text":"A","bold":"yes"})",
                 "invalid type: string \"yes\", expected a boolean"},
        LineCase{R"({"text":"A","bold":1})", "invalid type: integer `1`, expected a boolean"},
        LineCase{R"({"text":"A","double_height":1.0})",
                 "invalid type: floating point `1.0`, expected a boolean"},
        // Members are examined in byte order of their names: align, bold, double_height, text.
        LineCase{R"({"text":1,"align":2})", "invalid type: integer `2`, expected a string"},
        LineCase{R"({"text":1,"bold":"b"})", "invalid type: string \"b\", expected a boolean"},
        LineCase{R"({"text":1,"double_height":"d","bold":null})",
                 "invalid type: string \"d\", expected a boolean"},
        LineCase{R"({"double_height":"d","bold":"b"})",
                 "invalid type: string \"b\", expected a boolean"},
        LineCase{R"({"text":"A","bold":true,"align":[]})",
                 "invalid type: sequence, expected a string"}),
    norvo::test::NameFrom<&LineCase::json>{});

// Elements are taken by position as text, align, bold, double_height. The last three may be null
// but cannot be left out, so three good elements still fail on length. A bad element wins over a
// bad length: ["A",null,"x",null,1] has five elements, yet the reported fault is the string "x"
// where a boolean belongs.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, TicketLineFromJson,
    ::testing::Values(
        LineCase{R"(["Total","right",true,null])", kTotal},
        LineCase{R"(["A",null,null,null])", TicketLine{"A", {}, {}, {}}},
        LineCase{R"(["A","center",false,true])", TicketLine{"A", "center", false, true}},
        LineCase{R"([])", "invalid length 0" + kTooShort},
        LineCase{R"(["A"])", "invalid length 1" + kTooShort},
        LineCase{R"(["A","right",true])", "invalid length 3" + kTooShort},
        LineCase{R"(["A","right",true,null,1])",
                 "invalid length 5, expected fewer elements in array"},
        LineCase{R"(["A",null,null,null,null,null,null])",
                 "invalid length 7, expected fewer elements in array"},
        // Elements are checked in order, before the length is judged.
        LineCase{R"([null])", "invalid type: null, expected a string"},
        LineCase{R"(["A",5])", "invalid type: integer `5`, expected a string"},
        LineCase{R"(["A",null,"x",null,1])", "invalid type: string \"x\", expected a boolean"},
        LineCase{R"(["A",null,null,0])", "invalid type: integer `0`, expected a boolean"},
        LineCase{R"([{"text":"A"},null,null,null])", "invalid type: map, expected a string"}),
    norvo::test::NameFrom<&LineCase::json>{});

// A value that is neither object nor array is refused with its kind and content. Strings are
// quoted with their escapes put back, so a decoded quote, backslash or newline shows up escaped in
// the detail. 9100.0 remains a floating point value and keeps its ".0" although it is whole.
INSTANTIATE_TEST_SUITE_P(
    OtherKinds, TicketLineFromJson,
    ::testing::Values(
        LineCase{R"("Total")", "invalid type: string \"Total\", expected struct TicketLine"},
        LineCase{R"("a\"b\\c\n")",
                 "invalid type: string \"a\\\"b\\\\c\\n\", expected struct TicketLine"},
        LineCase{R"(null)", "invalid type: null, expected struct TicketLine"},
        LineCase{R"(false)", "invalid type: boolean `false`, expected struct TicketLine"},
        LineCase{R"(7)", "invalid type: integer `7`, expected struct TicketLine"},
        LineCase{R"(9100.0)", "invalid type: floating point `9100.0`, expected struct TicketLine"}),
    norvo::test::NameFrom<&LineCase::json>{});

// The array spells double_height as null while the object leaves it out, so equality also shows
// that both mean the same.
TEST(TicketLineFromJson, ArrayFormEqualsObjectForm) {
  auto from_array = ticket_line_from_json(nlohmann::json::parse(R"(["Total","right",true,null])"));
  auto from_object = ticket_line_from_json(
      nlohmann::json::parse(R"({"text":"Total","align":"right","bold":true})"));
  ASSERT_TRUE(from_array.ok() && from_object.ok());
  EXPECT_EQ(*from_array, *from_object);
}

// Both forms may be mixed in one list, and each element follows the single-line rules: the third
// has text twice and yields "D".
TEST(TicketLinesFromJson, ReadsListInOrder) {
  auto lines = ticket_lines_from_json(nlohmann::json::parse(
      R"([{"text":"A","bold":true},["B","center",null,true],{"text":"C","text":"D"}])"));
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_EQ(*lines, (std::vector<TicketLine>{
                        {"A", {}, true, {}}, {"B", "center", {}, true}, {"D", {}, {}, {}}}));

  // An empty list is a valid result with no lines, not an error.
  auto empty = ticket_lines_from_json(nlohmann::json::parse("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The detail is the failing element's own text, with no index added. The two lists holding both 5
// and {"align":1} differ only in the order of these, and the reported fault changes with it. A
// lone object is not taken as a list of one line.
TEST(TicketLinesFromJson, RefusesWithFirstFailingElementOrNonArray) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"A"})", "invalid type: map, expected a sequence"},
      {R"("lines")", "invalid type: string \"lines\", expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"(3)", "invalid type: integer `3`, expected a sequence"},
      {R"([{"text":"A"},5,{"align":1}])", "invalid type: integer `5`, expected struct TicketLine"},
      {R"([{"text":"A"},{"align":1},5])", "invalid type: integer `1`, expected a string"},
      {R"([{"text":"A"},{"bold":true}])", "missing field `text`"},
      {R"([["A",null,null]])", "invalid length 3, expected struct TicketLine with 4 elements"},
  };
  for (const auto& [json, detail] : cases) {
    // The JSON text is streamed into both checks below because the loop gives the cases no names
    // of their own.
    auto lines = ticket_lines_from_json(nlohmann::json::parse(json));
    ASSERT_FALSE(lines.ok()) << json;
    EXPECT_EQ(lines.error(), detail) << json;
  }
}

}  // namespace
}  // namespace norvo::commands
