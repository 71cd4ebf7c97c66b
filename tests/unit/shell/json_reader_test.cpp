// The bridge's JSON reader against nlohmann::json::parse: the same value, number types and signed
// zeros at every node, and failure on exactly the same texts, for hand-picked edge cases, the
// bridge and URL fuzz corpora and a fixed set of mutated documents.
#include "shell/json_reader.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "files.hpp"

namespace norvo::shell {
namespace {

using nlohmann::json;

/// Where `a` and `b` differ (type, value, float bits, member names), or empty when they are the
/// same tree. nlohmann's own == takes 1 for 1.0 and 0.0 for -0.0. A loop, not recursion: the
/// trees can be 100,000 levels deep.
std::string difference(const json& first, const json& second) {
  // Pairs of nodes still to compare. The pointers go into the caller's two trees, which stay
  // unchanged during the walk. The last pair pushed is taken first, so the difference reported is
  // not necessarily the first in document order.
  std::vector<std::pair<const json*, const json*>> todo{{&first, &second}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (a->type() != b->type()) {
      return std::string("type ") + a->type_name() + " against " + b->type_name();
    }
    // The loops below rely on equal sizes: they run to the end of `a` only and step through `b`
    // alongside it. Scalars of the same type have the same size, so they pass through to the value
    // checks.
    if (a->size() != b->size()) return "sizes differ";
    if (a->is_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) todo.emplace_back(&(*a)[i], &(*b)[i]);
    } else if (a->is_object()) {
      // nlohmann's default object keeps its members sorted by name, so two equal objects line up
      // step by step whatever order the text had. The first name that differs shows that a member
      // is absent on one side.
      for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return "member " + ia.key() + " against " + ib.key();
        todo.emplace_back(&ia.value(), &ib.value());
      }
    } else if (a->is_number_float()) {
      const double x = a->get<double>(), y = b->get<double>();
      // Comparing bytes tells 0.0 from -0.0, which `==` would not: they differ in the sign bit
      // alone.
      if (std::memcmp(&x, &y, sizeof x) != 0) return a->dump() + " against " + b->dump();
    } else if (*a != *b) {
      // Strings, booleans and integers end here. The type check above has already separated signed
      // from unsigned integers, which `!=` would compare by value.
      return a->dump() + " against " + b->dump();
    }
  }
  return {};
}

/// Empty when read_json and nlohmann agree on `text`, else what differs.
std::string disagreement(const std::string& text) {
  const auto ours = read_json(text);
  // The check that builds nothing accepts exactly what the reader reads.
  if (check_json(text).ok() != ours.ok()) {
    return ours ? "the reader reads it, the check refuses"
                : "the check accepts, the reader refuses";
  }
  // With exceptions turned off, a text nlohmann refuses comes back as a discarded value instead of
  // a throw, so a refusal is an ordinary result to compare.
  const auto theirs = json::parse(text, nullptr, false);
  // Both refusing counts as agreement; the error wording is not compared.
  if (theirs.is_discarded())
    return ours ? std::string("read a ") + ours->type_name() + ", nlohmann refuses" : "";
  if (!ours) return "refused (" + ours.error() + "), nlohmann reads a " + theirs.type_name();
  return difference(*ours, theirs);
}

// Makes a failing text readable in the log: at most the first 200 bytes, as some cases are 200,000
// bytes long, with everything outside printable ASCII in hex. Byte 0xC3 becomes `\xC3`; as a
// signed char it would be sign-extended before formatting.
std::string printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(JsonReader, AgreesWithNlohmannOnEdgeCases) {
  // 400 zeros carry a number past the double range, whose largest value is near 1.8e308. "1" and
  // the zeros is 1e400 and overflows, yet with "e-400" behind it the value is 1 again, and "0.",
  // the zeros and "1e400" make 0.1. A reader that judged digits and exponent separately would get
  // these wrong.
  const std::string zeros(400, '0');
  const std::vector<std::string> cases{
      // numbers: integer types and their limits, floats at the double range's ends, bad forms
      "0", "-0", "-0.0", "0.0", "1", "-1", "[9223372036854775807, 9223372036854775808]",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1" + zeros, "-1" + zeros, "1e2",
      "1E+2", "1e-2", "1.5e+0003", "0.1", "2.5e-1", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "1e309", "-1e309",
      "1e99999999999999999999", "1e-400", "-1e-400", "1e-99999999999999999999", "4.9e-324",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "-2.4703282292062327e-324",
      "2.2250738585072011e-308", "0." + zeros + "1", "0." + zeros + "1e400", zeros.substr(1) + "1",
      "0e99999999999999999999", "-0e-5", "0.3e+309", "100e306", "1" + zeros + "e-400",
      "1" + zeros + "e-1000", "01", "-01", "00", "1.", ".5", "+1", "1e", "1e+", "1e-", "-", "--1",
      "-a", "0x10", "1.e5", "Infinity", "NaN", "-Infinity", "[1.5.3]", "1ee5", "[-]", "[1e5x]",
      // strings: escapes, surrogate pairs and lone surrogates, control characters, UTF-8
      R"("\" \\ \/ \b \f \n \r \t")", R"("\u0000")", R"("\u00e9\u00E9\u20AC")", R"("\uD83D\uDE00")",
      R"("\ud83d\ude00\uDBFF\uDFFF")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\ud800x")", R"("\ud800\")", R"("\ud800\ud800")", R"("\uD800\uDC0")", R"("\uZZZZ")",
      R"("\u12")", R"("\x41")", R"("\')", R"("\U0041")", "\"\\", "\"abc", "\"a\x01\"", "\"a\tb\"",
      "\"a\x7f\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\"\xC0\x80\"",
      "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\"\xFF\"", "\xC3\xA9", std::string("\"a\0b\"", 5),
      // structure
      "", " ", "[", "]", "{", "}", "[]", "{}", "[1,]", "[,1]", "[1,,2]", "[1 2]", R"({"a":1,})",
      R"({"a"})", R"({"a" 1})", R"({"a":})", "{1:2}", R"({"a":1 "b":2})", R"({,"a":1})",
      R"({"a":1,"a":[2]})", R"({"b":1,"a":2,"b":{"c":3},"a":null})", R"({"":{"":[]}})", "true",
      "false", "null", "tru", "truex", "nul", "nulll", "True", " \t\n\r[ 1 ,\t2 ]\r\n ", "\f[]",
      "[]\v", "[]]", "[] []", "[][]", "1 2", "[true,false,null]", "[{}]", "[[[[]]],{}]",
      std::string("[\0]", 3), std::string("[]\0", 3), "/*x*/[]", "[]//", "[]#",
      // byte-order mark: only a whole one and only first
      "\xEF\xBB\xBF[]", "\xEF\xBB\xBF", "\xEF\xBB[]", "\xEF[]", " \xEF\xBB\xBF[]",
      "\xEF\xBB\xBF\xEF\xBB\xBF[]", "\xEF\xBB\xBF 7 ",
      // nesting far beyond any stack frame budget
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '[') + std::string(99999, ']'), [] {
        // Alternates objects and arrays, 50,000 of each, so the nesting is 100,000 levels deep
        // with both kinds of container open at once.
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "{\"a\":[";
        s += "1";
        for (int i = 0; i < 50000; ++i) s += "]}";
        return s;
      }()};
  // The expectation does not end the test on failure, so one run lists every case that disagrees.
  for (const auto& text : cases) EXPECT_EQ(disagreement(text), "") << printable(text);
}

// The sign and the 64-bit limits decide the type: "7" is unsigned, a minus sign makes even "-0" a
// signed integer, and 18446744073709551616, one past the unsigned maximum, becomes a float. A
// fraction or an exponent makes a float too.
TEST(JsonReader, NumbersKeepNlohmannsTypes) {
  // The differential test decides agreement; this pins the types a command's binder relies on.
  const std::vector<std::pair<std::string, json::value_t>> cases{
      {"7", json::value_t::number_unsigned},
      {"-0", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"7.0", json::value_t::number_float},
      {"1e-400", json::value_t::number_float},
  };
  for (const auto& [text, type] : cases) {
    const auto value = read_json(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->type(), type) << text;
  }
  // Too small a number rounds to zero and keeps its sign, while too large a one is refused instead
  // of becoming infinity.
  EXPECT_TRUE(std::signbit(read_json("-1e-400")->get<double>()));
  EXPECT_FALSE(read_json("1e309"));
}

TEST(JsonReader, FloatsReadTheSameUnderACommaDecimalLocale) {
  // The UI process runs under the user's locale (GTK sets it); a comma locale, compiled here from
  // the system's locale sources, must not change any number.
  test::TempDir dir;
  // The output name contains a slash, so localedef writes the compiled locale into the temporary
  // directory and not into the system's own archive. `-c` lets it finish despite warnings in the
  // sources.
  const std::string compile =
      "localedef -c -i es_ES -f UTF-8 '" + dir.path().string() + "/es_ES.UTF-8' >/dev/null 2>&1";
  ASSERT_EQ(std::system(compile.c_str()), 0) << "localedef (Debian package locales) is needed";
  // Copied into a string because later setlocale calls may overwrite the buffer that the returned
  // pointer leads to; the copy is what restores the locale below.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // LOCPATH, set just before, is where glibc looks for the compiled locale. A null result means it
  // was not loaded, and the checks after it would then run under the old locale and prove nothing.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "es_ES.UTF-8"), nullptr);
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // In the array, `12,50` must stay two elements, 12 and 50. A conversion that followed the locale
  // could take it for 12.5, or stop at the point of `0.5` and give 0.
  for (const std::string text : {"[0.5, 1.25e2, -3.75, 12,50]", "2.2250738585072011e-308"}) {
    EXPECT_EQ(disagreement(text), "") << text;
  }
  // Read while the comma locale is active but checked only after it is restored, since a failing
  // ASSERT returns from the test at once and would skip the restore.
  const auto half = read_json("0.5");
  std::setlocale(LC_NUMERIC, old.c_str());
  ::unsetenv("LOCPATH");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->get<double>(), 0.5);
}

// The limit is on levels open at the same time, not on the number of containers: `[1,[2],{}]`
// holds three but needs only 2, because the inner two are siblings. Brackets inside a string open
// nothing, and a bare `7` reads at limit 0.
TEST(JsonReader, DepthLimitCountsEveryArrayAndObjectEmptyOnesToo) {
  const std::vector<std::tuple<std::string, std::size_t, bool>> cases{
      {"[]", 1, true},         {"[]", 0, false},         {"[[]]", 1, false},
      {"[[]]", 2, true},       {"{\"a\":{}}", 1, false}, {"{\"a\":{}}", 2, true},
      {"[1,[2],{}]", 2, true}, {"\"[[[[\"", 0, true},    {"7", 0, true},
  };
  for (const auto& [text, limit, reads] : cases) {
    EXPECT_EQ(read_json(text, limit).ok(), reads) << text << " at " << limit;
    // The check has to stop at the same depth as the reader, or it would accept a text that the
    // reader then refuses.
    EXPECT_EQ(check_json(text, limit).ok(), reads) << text << " at " << limit;
  }
}

// Reads every file of one target's corpus directory whole. Binary mode keeps the bytes as they
// are, and the order follows the directory, so nothing may depend on it. A missing directory
// throws, which fails the test.
std::vector<std::string> corpus(const std::string& target) {
  std::vector<std::string> out;
  const std::filesystem::path dir = std::filesystem::path(NORVO_FUZZ_CORPUS) / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(JsonReader, AgreesWithNlohmannOnTheFuzzCorpora) {
  for (const std::string target : {"bridge_message", "url"}) {
    const auto files = corpus(target);
    // Without files the loop below would check nothing and still pass.
    ASSERT_FALSE(files.empty()) << target;
    for (const auto& text : files) {
      // The bridge target's first byte only picks the harness mode; read it with and without.
      EXPECT_EQ(disagreement(text), "") << target << ": " << printable(text);
      if (!text.empty()) {
        EXPECT_EQ(disagreement(text.substr(1)), "") << target << ": " << printable(text);
      }
    }
  }
}

// Each round picks a seed document, makes one to three random edits and compares the readers on
// the result. Many results are no longer valid JSON, so refusals are compared as well as values.
TEST(JsonReader, AgreesWithNlohmannOnMutatedDocuments) {
  const std::vector<std::string> seeds{
      R"({"key":"0123456789abcdef","cmd":"print_ticket","payload":{"json":{"lines":[{"text":"Articulo 1 ........ 12,50","align":"right","bold":true},{"text":"\u00d1and\u00fa \ud83d\ude00","double_height":false}],"port":9100,"copies":1}}})",
      R"([0,-0,1,-1,0.5,-2.5e-3,1E+2,9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.7976931348623157e308,4.9e-324,123456789012345678901234567890])",
      "{\"s\":\"\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\\u0041\\ud800\\udc00\",\"u\":\"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\","
      "\"e\":\"\",\"n\":null,\"t\":true,\"f\":false,\"a\":[[],{},[{}],{\"\":[]}]}",
      "[[[[[[[[[[{\"a\":[[[[1]]]]}]]]]]]]]]]", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"a\" : { } } \n"};
  // Pieces that turn a valid document into an edge case: number parts, escapes, bad UTF-8.
  const std::vector<std::string> pieces{"0",
                                        "1",
                                        "9",
                                        "-",
                                        "+",
                                        ".",
                                        "e",
                                        "E",
                                        "e-",
                                        "e+400",
                                        "e-400",
                                        "00",
                                        "99999999999999999999",
                                        "\\",
                                        "\\u",
                                        "\\ud800",
                                        "\\udc00",
                                        "\\uDBFF\\uDFFF",
                                        "d800",
                                        "\"",
                                        ",",
                                        ":",
                                        "[",
                                        "]",
                                        "{",
                                        "}",
                                        " ",
                                        "\t",
                                        "\n",
                                        "\f",
                                        "true",
                                        "nul",
                                        "\x01",
                                        "\x7f",
                                        "\xC3",
                                        "\xA9",
                                        "\xED\xA0\x80",
                                        "\xF4\x90\x80\x80",
                                        "\xF0\x9F\x98\x80",
                                        "\xE2\x82",
                                        "\xC0\x80",
                                        "\xFF",
                                        "\xEF\xBB\xBF",
                                        std::string(1, '\0')};
  // The fixed seed repeats the same documents on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261216);
  // Gives a number from 0 to n - 1. For 0 it returns 0, as n - 1 would wrap round to the largest
  // size_t; this happens once edits have emptied the text.
  const auto below = [&](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int disagreements = 0;
  // Ends at ten disagreements, so one broad mismatch does not log up to 100,000 failures.
  for (int round = 0; round < 100000 && disagreements < 10; ++round) {
    std::string text = seeds[below(seeds.size())];
    const std::size_t edits = 1 + below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      // Ranges over 0 to the size inclusive, so an edit can also fall at the very end; insert and
      // erase both accept that position.
      const std::size_t at = below(text.size() + 1);
      switch (below(4)) {
        case 0:
          text.insert(at, pieces[below(pieces.size())]);
          break;
        case 1:
          // Removes one to four bytes, or fewer near the end, where erase stops at the last byte.
          // It may cut a UTF-8 sequence or an escape in two.
          text.erase(at, 1 + below(4));
          break;
        case 2:
          // The end position has no byte to overwrite, so that edit is skipped. Only the first
          // byte of the piece is used: the piece for a four-byte character leaves a lone lead
          // byte, 0xF0.
          if (at < text.size()) text[at] = pieces[below(pieces.size())][0];
          break;
        default:
          // Repeats up to 11 bytes from elsewhere in the document, which can duplicate members,
          // digits or brackets. substr returns its own copy, so inserting into the same string is
          // sound; on an empty text it copies nothing.
          text.insert(at, text.substr(below(text.size()), below(12)));
          break;
      }
    }
    const std::string d = disagreement(text);
    if (!d.empty()) {
      ++disagreements;
      ADD_FAILURE() << d << " on " << printable(text);
    }
  }
}

}  // namespace
}  // namespace norvo::shell
