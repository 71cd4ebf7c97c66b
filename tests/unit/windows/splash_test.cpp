// The splash page and response, and the task that hands over to the main window.
#include "windows/splash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "fake_app.hpp"
#include "step_log_reader.hpp"

namespace norvo::windows {
namespace {

// Gathers 6 bits per character in `buffer` and emits a byte as soon as 8 or more are pending. For
// "TWFu", T is 19 and W is 22, so `buffer` is 19 * 64 + 22 = 1238 with 12 bits; shifting right by
// the 4 left over gives 77, 'M'.
std::string base64_decode(std::string_view in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the data, and the 2 or 4 bits still pending are dropped: "TQ==" yields just
    // 'M'.
    if (c == '=') break;
    auto pos = kAlphabet.find(c);
    // White space is not in the alphabet either, so a payload wrapped over several lines throws
    // and fails the test.
    if (pos == std::string::npos) throw std::runtime_error("bad base64 character");
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in `buffer` above the new byte; the mask cuts them off, and
      // unsigned shifts let them fall out of the top harmlessly.
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so callers have to check for that
// themselves.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    // The `out.empty()` half drops leading white space, the other half shortens a run to its first
    // space. "\n  a\n  b " becomes "a b" once the trailing space is popped.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Rules of the page's style sheet: selector (keyframe selectors prefixed by their at-rule) to the
// declaration text with runs of white space collapsed.
std::map<std::string, std::string> style_rules(std::string_view page) {
  auto start = page.find("<style>");
  auto end = page.find("</style>");
  // 7 is the length of `<style>`, so `css` begins right after the opening tag and stops before the
  // closing one.
  std::string_view css = page.substr(start + 7, end - start - 7);
  std::map<std::string, std::string> rules;
  std::string outer;
  std::size_t pos = 0;
  while (pos < css.size()) {
    // Whichever brace comes next decides the step: an opening one starts a rule or an at-rule
    // block, a closing one ends the block. Inside `@keyframes fadein { from {...} to {...} }`,
    // `outer` holds "@keyframes fadein / " until the last brace, which gives the key "@keyframes
    // fadein / from".
    auto open = css.find('{', pos);
    auto close = css.find('}', pos);
    if (close == std::string_view::npos) break;
    if (open == std::string_view::npos || close < open) {  // end of an at-rule block
      outer.clear();
      pos = close + 1;
      continue;
    }
    std::string selector = collapse_spaces(css.substr(pos, open - pos));
    if (selector.rfind("@", 0) == 0) {
      outer = selector + " / ";
      // Moves just past the opening brace, not past the block, so the next turns read the inner
      // rules with `outer` set.
      pos = open + 1;
      continue;
    }
    // A selector that appears twice keeps only its last declarations.
    rules[outer + selector] = collapse_spaces(css.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return rules;
}

TEST(SplashResponse, EveryRequestGetsTheSamePageWithOneHeader) {
  for (const char* uri : {"splash://index", "splash://index/favicon.ico", "splash://other?x=1"}) {
    for (const char* method : {"GET", "POST"}) {
      auto response = splash_response({uri, method, "splash"});
      EXPECT_EQ(response.status, 200);
      // ASSERT rather than EXPECT, because the next two lines index the first header.
      ASSERT_EQ(response.headers.size(), 1u);
      EXPECT_EQ(response.headers[0].first, "Content-Type");
      EXPECT_EQ(response.headers[0].second, "text/html; charset=utf-8");
      EXPECT_EQ(response.body, splash_page());
    }
  }
}

TEST(SplashPage, DocumentStructure) {
  std::string page(splash_page());
  // `rfind` with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<title"), std::string::npos);
  // The first and last occurrence being the same means there is no second style element.
  EXPECT_EQ(page.find("<style"), page.rfind("<style"));
  EXPECT_LT(page.find("</head>"), page.find("<body>"));
  // White space between elements is free, but the elements, their order and their texts are fixed.
  // The image data is checked only for base64 characters here; its bytes are compared in the icon
  // test.
  std::regex body(
      "<body>\\s*<div class=\"wrap\">\\s*"
      "<div class=\"icon\"><img src=\"data:image/png;base64,[A-Za-z0-9+/=]+\" "
      "alt=\"Norvo\"></div>\\s*"
      "<h1>Norvo POS</h1>\\s*<p>Iniciando\\.\\.\\.</p>\\s*"
      "<div class=\"dots\">(<div class=\"dot\"></div>){3}</div>\\s*"
      "</div>\\s*</body>\\s*</html>\\s*$");
  EXPECT_TRUE(std::regex_search(page, body));
}

TEST(SplashPage, IconIsTheApplicationPngByteForByte) {
  std::string page(splash_page());
  const std::string prefix = "src=\"data:image/png;base64,";
  auto start = page.find(prefix);
  ASSERT_NE(start, std::string::npos);
  start += prefix.size();
  auto end = page.find('"', start);
  std::string png = base64_decode(std::string_view(page).substr(start, end - start));
  std::string icon = read_file(NORVO_ICON_PNG);
  // Stops here if the icon file is missing or unreadable, since comparing against nothing would
  // only mislead.
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(png.size(), icon.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary strings.
  EXPECT_TRUE(png == icon);
  // 1024 x 1024, 8 bits per channel, RGBA, not interlaced.
  EXPECT_EQ(png.substr(16, 13), std::string("\0\0\x04\0\0\0\x04\0\x08\x06\0\0\0", 13));
}

TEST(SplashPage, StyleSheetRules) {
  const std::map<std::string, std::string> expected = {
      {"*", "margin: 0; padding: 0; box-sizing: border-box;"},
      {"html, body",
       "width: 100%; height: 100%; background: #000000; display: flex; align-items: center; "
       "justify-content: center; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', "
       "sans-serif; color: #ffffff; overflow: hidden; -webkit-user-select: none; "
       "user-select: none;"},
      {".wrap", "text-align: center; animation: fadein 0.5s ease;"},
      {".icon",
       "width: 100px; height: 100px; border-radius: 22px; margin: 0 auto 22px; overflow: hidden; "
       "box-shadow: 0 12px 40px rgba(255,255,255,0.08);"},
      {".icon img", "width: 100%; height: 100%; display: block;"},
      {"h1", "font-size: 26px; font-weight: 700; letter-spacing: -0.5px; color: #ffffff;"},
      {"p", "font-size: 13px; color: rgba(255,255,255,0.35); margin-top: 8px;"},
      {".dots", "display: flex; gap: 6px; justify-content: center; margin-top: 32px;"},
      {".dot",
       "width: 6px; height: 6px; border-radius: 50%; background: #ffffff; opacity: 0.2; "
       "animation: pulse 1.4s ease-in-out infinite;"},
      {".dot:nth-child(2)", "animation-delay: 0.22s;"},
      {".dot:nth-child(3)", "animation-delay: 0.44s;"},
      {"@keyframes fadein / from", "opacity: 0; transform: translateY(12px);"},
      {"@keyframes fadein / to", "opacity: 1; transform: translateY(0);"},
      {"@keyframes pulse / 0%, 100%", "opacity: 0.15; transform: scale(0.8);"},
      {"@keyframes pulse / 50%", "opacity: 0.8; transform: scale(1.2);"},
  };
  // Comparing whole maps also fails on an extra or a missing rule. The order of rules in the page
  // is not checked, as the map sorts by selector.
  EXPECT_EQ(style_rules(splash_page()), expected);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own log directory,
// journal and pair of windows.
class SplashCloser : public ::testing::Test {
 protected:
  test::StepLogDir log_;
  // Both windows write to this one journal, which is what makes the order of requests across the
  // two windows visible.
  std::shared_ptr<test::Journal> journal_ = std::make_shared<test::Journal>();
  std::shared_ptr<test::FakeWindow> splash_ =
      std::make_shared<test::FakeWindow>("splash", journal_);
  std::shared_ptr<test::FakeWindow> main_ = std::make_shared<test::FakeWindow>("main", journal_);
  const std::vector<std::string> lines_ = {
      "splash-closer: closing splash", "splash-closer: showing main window", "splash-closer: done"};
  const std::vector<std::string> requests_ = {"close splash", "show main", "set_focus main"};
};

TEST_F(SplashCloser, WaitsThenClosesShowsAndFocusesInOrder) {
  auto start = std::chrono::steady_clock::now();
  // Called directly on the test's thread, so everything is finished and can be checked when it
  // returns.
  splash_closer(splash_, main_, std::chrono::milliseconds(50));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(journal_->entries(), requests_);
  EXPECT_EQ(log_.lines(), lines_);
  // The task releases both handles when it ends.
  EXPECT_EQ(splash_.use_count(), 1);
  // The one remaining owner is the fixture's own pointer; a copy still held elsewhere would raise
  // the count.
  EXPECT_EQ(main_.use_count(), 1);
}

// With both windows marked gone, the same requests and log lines are expected as in the normal
// run: a failure may neither cut the sequence short nor change the log.
TEST_F(SplashCloser, FailedRequestsStillGoOnAndLog) {
  splash_->gone = true;
  main_->gone = true;
  splash_closer(splash_, main_, std::chrono::milliseconds(1));
  EXPECT_EQ(journal_->entries(), requests_);
  EXPECT_EQ(log_.lines(), lines_);
}

}  // namespace
}  // namespace norvo::windows
