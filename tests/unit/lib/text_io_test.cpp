// The basic text and POSIX I/O helpers that every layer shares.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lib/posix_io.hpp"
#include "lib/text.hpp"

namespace norvo {
namespace {

TEST(Utf8, StrictValidation) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xB1", true},           // ñ
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9D\x84\x9E", true},   // U+1D11E
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xEE\x80\x80", true},       // U+E000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},           // lone continuation
      {"\xE2\x82", false},       // truncated
      {"a\xF0\x9D\x84", false},  // truncated at the end
      {"\xE2\x28\xA1", false},   // bad continuation
  };
  for (auto [bytes, valid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(is_valid_utf8(bytes), valid);
  }
}

TEST(Text, HexDigitsAndUtf8Encoding) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('/'), -1);
  const std::pair<char32_t, const char*> cases[] = {{U'A', "A"},
                                                    {0xF1, "\xC3\xB1"},
                                                    {0x20AC, "\xE2\x82\xAC"},
                                                    {0x1D11E, "\xF0\x9D\x84\x9E"},
                                                    {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (auto [cp, bytes] : cases) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(utf8_sequence_length(out, 0), out.size());
  }
}

TEST(Text, JsonEscapes) {
  struct Case {
    const char* text;    // from the backslash
    std::size_t length;  // of the escape as written; 0 when it is none
    char32_t value;
    std::size_t point_length;  // as one code point
    char32_t point;
  };
  const Case cases[] = {
      {R"(\")", 2, U'"', 2, U'"'},
      {R"(\\)", 2, U'\\', 2, U'\\'},
      {R"(\/)", 2, U'/', 2, U'/'},
      {R"(\b)", 2, U'\b', 2, U'\b'},
      {R"(\f)", 2, U'\f', 2, U'\f'},
      {R"(\n)", 2, U'\n', 2, U'\n'},
      {R"(\r)", 2, U'\r', 2, U'\r'},
      {R"(\t)", 2, U'\t', 2, U'\t'},
      {R"(\u0041rest)", 6, U'A', 6, U'A'},
      {R"(\u20aC)", 6, 0x20AC, 6, 0x20AC},
      {R"(\ud834\udd1e)", 6, 0xD834, 12, 0x1D11E},  // a pair joins
      {R"(\uDBFF\uDFFF)", 6, 0xDBFF, 12, 0x10FFFF},
      {R"(\ud834)", 6, 0xD834, 0, 0},        // a high surrogate alone
      {R"(\ud834\n)", 6, 0xD834, 0, 0},      // followed by another escape
      {R"(\ud834\u0041)", 6, 0xD834, 0, 0},  // followed by no low surrogate
      {R"(\udd1e\ud834)", 6, 0xDD1E, 0, 0},  // a low surrogate first
      {R"(\u12)", 0, 0, 0, 0},               // cut short
      {R"(\u12g4)", 0, 0, 0, 0},             // not hex
      {R"(\x41)", 0, 0, 0, 0},               // no such escape
      {R"(\U0041)", 0, 0, 0, 0},
      {"\\", 0, 0, 0, 0},
      {"a", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonEscape unit = json_escape_at(c.text, 0);
    EXPECT_EQ(unit.length, c.length);
    if (c.length) {
      EXPECT_EQ(unit.value, c.value);
    }
    const JsonEscape point = json_code_point_at(c.text, 0);
    EXPECT_EQ(point.length, c.point_length);
    if (c.point_length) {
      EXPECT_EQ(point.value, c.point);
    }
  }
  // Read at an offset, and never past the end of the text.
  EXPECT_EQ(json_escape_at(R"(ab\u00e9)", 2).value, 0xE9u);
  EXPECT_EQ(json_escape_at(R"(ab\u00e)", 2).length, 0u);
  EXPECT_EQ(json_escape_at("ab", 5).length, 0u);
  EXPECT_EQ(hex4_value("0fFf", 0), 0xFFF);
  EXPECT_EQ(hex4_value("0fF", 0), -1);
  EXPECT_EQ(hex4_value("abcd", 9), -1);
}

TEST(PosixIo, WholeWritesAndReadsThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  const std::string data(40000, 'x');  // fits the pipe buffer, so one thread suffices
  ASSERT_TRUE(write_all(writer.get(), data));
  writer.close();
  auto back = read_all(reader.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_NE(write_all(-1, "x").error().find("os error"), std::string::npos);
}

TEST(PosixIo, ReplaceFileIsAtomicAndKeepsItsMode) {
  test::TempDir dir;
  const auto target = dir.path() / "out.bin";
  ASSERT_TRUE(replace_file(target, "first", 0600));
  ASSERT_TRUE(replace_file(target, "second", 0600));
  EXPECT_EQ(*read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left: no temporary file beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A directory that does not exist: an error, and nothing written anywhere.
  EXPECT_FALSE(replace_file(dir.path() / "missing" / "x", "data"));
}

}  // namespace
}  // namespace norvo
