// Every argument kind reads a value in the payload's text exactly as it reads the value's tree:
// same bound value, same error text, on hand-picked cases, the fuzz corpora and mutated documents.

#include "binder_difference.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace norvo::commands {
namespace {

using test::binder_difference;

// Checks that binder_difference reports nothing on three sources of text: a fixed list, the stored
// fuzz corpora, and documents made by random edits of corpus files. Files read through corpus are
// compared whole first, and the smaller ones then become seeds for the edits. printable serves the
// failure messages alone: it cuts a text to 200 bytes and writes a byte outside printable ASCII as
// hex, so 0xC3 shows as \xC3.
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

TEST(BinderDifference, HandPickedValues) {
  for (const std::string text :
       {"null",
        "true",
        "false",
        "0",
        "-0",
        "65535",
        "65536",
        "4294967296",
        "-1",
        "1.0",
        "1e2",
        "-0.0",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "1e400",
        "\"\"",
        "\"a\\u00f1\\ud83d\\ude00\"",
        "[]",
        "[0,255,256]",
        "[1,-1]",
        "[1,1.5]",
        "[\"a\",1]",
        "{}",
        "{\"text\":\"a\"}",
        "{\"text\":\"a\",\"text\":5}",
        "{\"te\\u0078t\":\"x\",\"bold\":null,\"align\":1}",
        "{\"bold\":\"x\",\"text\":1}",
        "[[\"a\",null,true,false]]",
        "[[\"a\"]]",
        "[[\"a\",null,true,false,1]]",
        "[[1,2,3,4,5]]",
        "[{\"text\":\"a\",\"double_height\":true},{}]",
        "{\"data\":[27,64],\"port\":9100,\"port\":\"x\",\"lines\":[{\"text\":\"a\"}]}",
        " [ 1 , 2 ] ",
        "\xEF\xBB\xBF{\"a\":[]}"}) {
    EXPECT_EQ(binder_difference(text), "") << printable(text);
  }
}

// An empty directory gives an empty list, while a missing one makes directory_iterator throw.
std::vector<std::string> corpus(const std::string& target) {
  std::vector<std::string> out;
  const std::filesystem::path dir = std::filesystem::path(NORVO_FUZZ_CORPUS) / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(BinderDifference, FuzzCorporaAndMutatedDocuments) {
  std::vector<std::string> seeds;
  for (const std::string target : {"binding", "ticket_line", "bridge_message"}) {
    const auto files = corpus(target);
    ASSERT_FALSE(files.empty()) << target;
    for (const auto& text : files) {
      EXPECT_EQ(binder_difference(text), "") << target << ": " << printable(text);
      if (text.size() < 4096) seeds.push_back(text);
    }
  }
  const std::vector<std::string> pieces{
      "[",     "]",       "{",        "}",          ",",     ":",
      "\"",    "\\u0074", "0",        "-1",         "256",   "1.5",
      "65536", "null",    "true",     "\"text\":",  "\"a\"", "[\"x\",null,true,false]",
      "{}",    " ",       "\xC3\xB1", "\"bold\":1,"};
  // The fixed seed repeats the number sequence, but the texts also depend on the order in which
  // the directories listed their files.
  std::mt19937 rng(22);
  // n must be at least 1, since n - 1 would wrap for zero.
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int read = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string text = seeds[below(seeds.size())];
    for (std::size_t e = 1 + below(2); e > 0; --e) {
      // The + 1 lets an edit land at the end, where insert appends and erase removes nothing. It
      // also keeps below valid once a text has become empty.
      const std::size_t at = below(text.size() + 1);
      if (below(3) == 0) {
        text.erase(at, 1 + below(3));
      } else {
        text.insert(at, pieces[below(pieces.size())]);
      }
    }
    // Broken documents are compared as well; read counts just those that still parse.
    if (shell::check_json(text)) ++read;
    EXPECT_EQ(binder_difference(text), "") << printable(text);
  }
  // Enough mutations stay JSON for the comparison to mean something.
  EXPECT_GT(read, 3000);
}

}  // namespace
}  // namespace norvo::commands
