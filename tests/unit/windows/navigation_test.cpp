// The main window's navigation allow-list over normalised URLs, and the hook that logs each one.
#include "windows/navigation.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "step_log_reader.hpp"

namespace norvo::windows {
namespace {

// Pins down two independent decisions: whether a URL is one the window may show, and whether a
// navigation of the whole window is a frame pushing the page aside. Each decision is tested twice,
// first as a pure function driven by a table of cases, then through the hook built around it,
// where the log lines count as much as the answer. Allow-list cases pass through parse_url first,
// while takeover cases are built by nav() from raw strings. The two answers have opposite senses:
// true from allowed_navigation permits, true from frame_takeover condemns.
constexpr const char* kPosHost = "pos.norvo.app";

struct Case {
  const char* url;
  bool allowed;
};

// The table runs under the suite name Table/AllowedNavigation, while the plain TEST further down
// registers as AllowedNavigation, so a test filter has to cover both names.
class AllowedNavigation : public ::testing::TestWithParam<Case> {};

// Parsing has to succeed even for URLs the table refuses, so that a false answer comes from the
// allow-list and not from the parser. The ASSERT also stops the test before a failed result is
// dereferenced.
TEST_P(AllowedNavigation, AnswersByTheTable) {
  auto url = parse_url(GetParam().url);
  ASSERT_TRUE(url.ok()) << GetParam().url << ": " << url.error();
  EXPECT_EQ(allowed_navigation(*url, kPosHost), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowedNavigation,
    ::testing::Values(
        Case{"https://pos.norvo.app/", true},
        Case{"https://pos.norvo.app/ventas/caja?id=3#top", true},
        Case{"https://pos.norvo.app:8443/", true}, Case{"HTTPS://POS.NORVO.APP/Caja", true},
        Case{"https://user:pw@pos.norvo.app/", true}, Case{"https://caja.pos.norvo.app/", false},
        Case{"https://pos.norvo.app.evil.invalid/", false},
        Case{"https://evil.invalid/pos.norvo.app", false},
        Case{"https://evil.invalid/?next=https://pos.norvo.app/", false},
        Case{"https://pos.norvo.app@evil.invalid/", false}, Case{"https://pos.norvo.app./", false},
        Case{"http://pos.norvo.app/", false}, Case{"http://localhost:8081/", true},
        Case{"http://localhost/", true}, Case{"http://localhost:3000/x", true},
        Case{"HTTP://LOCALHOST:8081/", true}, Case{"http://127.0.0.1:8081/", false},
        Case{"http://[::1]:8081/", false}, Case{"http://0x7f.1/", false},
        Case{"http://localhost./", false}, Case{"http://localhost.localdomain/", false},
        Case{"https://localhost:8081/", false}, Case{"about:blank", true},
        Case{"about:blank#x", true}, Case{"about:blank?x", true}, Case{"about:srcdoc", true},
        Case{"about:config", false}, Case{"about:blank/x", false}, Case{"about:", false},
        Case{"data:text/html,hola", false}, Case{"blob:https://pos.norvo.app/abc", false},
        Case{"file:///etc/passwd", false}, Case{"ws://localhost:8081/", false},
        Case{"wss://pos.norvo.app/", false}, Case{"mailto:caja@pos.norvo.app", false},
        Case{"splash://index", false}, Case{"javascript:alert(1)", false},
        Case{"ftp://pos.norvo.app/", false}),
    norvo::test::NameFrom<&Case::url>{});

// An unset host must not act as a wildcard: with nothing to match, an https URL is refused.
TEST(AllowedNavigation, EmptyPosHostAllowsNoHttps) {
  auto url = parse_url("https://x.invalid/");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(allowed_navigation(*url, ""));
}

// The host is given in mixed case and still matches. The first URL shows the normalising: scheme
// and host become lower case, the default port 443 goes, and /a/../b shrinks to /b. Text that does
// not parse is refused, yet logged as it came.
TEST(NavigationHook, LogsTheNormalisedUrlOnceAndAnswers) {
  test::StepLogDir log;
  auto hook = make_navigation_hook("POS.norvo.app");
  EXPECT_TRUE(hook("HTTPS://POS.NORVO.APP:443/a/../b"));
  EXPECT_FALSE(hook("https://example.invalid/"));
  EXPECT_FALSE(hook("not a url"));
  EXPECT_TRUE(hook("about:srcdoc"));
  // Four calls give four lines in call order, with refused URLs logged in the same form as
  // permitted ones.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "on_navigation -> https://pos.norvo.app/b",
                             "on_navigation -> https://example.invalid/",
                             "on_navigation -> not a url",
                             "on_navigation -> about:srcdoc",
                         }));
}

// Here true marks a navigation to be stopped, the reverse of the allowed flag in Case.
struct TakeoverCase {
  const char* name;
  shell::TopNavigation navigation;
  bool takeover;
};

class FrameTakeover : public ::testing::TestWithParam<TakeoverCase> {};

TEST_P(FrameTakeover, AnswersByTheTable) {
  EXPECT_EQ(frame_takeover(GetParam().navigation), GetParam().takeover) << GetParam().name;
}

constexpr const char* kPos = "https://pos.norvo.app/caja";
using shell::NavigationStarter;

// The defaults describe the least certain report: no user gesture, no redirect and an unknown
// starter. A case spells out only what it changes.
shell::TopNavigation nav(std::string url, std::string page, std::string initiator,
                         bool gesture = false, std::string final_url = "",
                         NavigationStarter starter = NavigationStarter::unknown) {
  // The values are matched by position, so they must follow the member order of TopNavigation;
  // swapping two of the strings would still compile and quietly test something else.
  return {std::move(url), std::move(page),      std::move(initiator),
          gesture,        std::move(final_url), starter};
}

// A user gesture, a page or program starter, or a window with no page yet clears the navigation.
// Otherwise a known initiator is judged by its origin against the page's, so a foreign frame is
// caught even when it sends the window to the page's own origin. With no initiator, both the URL
// and its redirect target must stay on the page's origin: from localhost:8081, /r redirected to
// localhost:19099 is a takeover, and so is the reverse path.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameTakeover,
    ::testing::Values(
        TakeoverCase{"frame_of_another_origin",
                     nav("https://evil.invalid/", kPos, "https://evil.invalid/frame"), true},
        TakeoverCase{"frame_of_another_port_of_localhost",
                     nav("http://localhost:8095/taken", "http://localhost:8081/",
                         "http://localhost:8095/taker"),
                     true},
        TakeoverCase{"frame_sending_the_window_to_the_page_origin",
                     nav("https://pos.norvo.app/x", kPos, "https://evil.invalid/"), true},
        TakeoverCase{"frame_with_no_origin_of_its_own",
                     nav("https://pos.norvo.app/x", kPos, "data:text/html,x"), true},
        TakeoverCase{"unknown_starter_leaving_the_origin",
                     nav("http://localhost:19099/", "http://localhost:8081/", ""), true},
        TakeoverCase{"unknown_starter_redirected_off_the_origin",
                     nav("http://localhost:8081/r", "http://localhost:8081/", "", false,
                         "http://localhost:19099/evil"),
                     true},
        TakeoverCase{"unknown_starter_redirected_onto_the_origin",
                     nav("http://localhost:19099/r", "http://localhost:8081/", "", false,
                         "http://localhost:8081/x"),
                     true},
        TakeoverCase{"unknown_starter_leaving_a_page_without_origin",
                     nav("https://pos.norvo.app/", "about:blank", ""), true},
        TakeoverCase{
            "unknown_starter_within_the_origin",
            nav("https://pos.norvo.app/ventas", kPos, "", false, "https://pos.norvo.app/ventas/2"),
            false},
        TakeoverCase{"frame_of_another_origin_after_a_click",
                     nav("https://evil.invalid/", kPos, "https://evil.invalid/frame", true), false},
        TakeoverCase{"unknown_starter_after_a_click", nav("https://evil.invalid/", kPos, "", true),
                     false},
        TakeoverCase{"the_page_itself", nav("https://pos.norvo.app/ventas", kPos, kPos), false},
        TakeoverCase{"the_page_leaving_its_origin", nav("http://localhost:19099/", kPos, kPos),
                     false},
        TakeoverCase{"the_page_reported_without_a_referer",
                     nav("http://localhost:19099/", kPos, "", false, "", NavigationStarter::page),
                     false},
        TakeoverCase{"the_page_reported_redirected_elsewhere",
                     nav("http://localhost:19099/r", kPos, "", false, "http://localhost:8081/z",
                         NavigationStarter::page),
                     false},
        TakeoverCase{"frame_of_the_page_origin",
                     nav("https://pos.norvo.app/x", kPos, "https://pos.norvo.app/marco"), false},
        TakeoverCase{"same_origin_default_port_spelled_out",
                     nav("https://pos.norvo.app/x", kPos, "https://POS.norvo.app:443/m"), false},
        TakeoverCase{"page_own_navigation_redirected_off_the_origin",
                     nav("http://localhost:8081/y", "http://localhost:8081/",
                         "http://localhost:8081/", false, "http://localhost:19099/"),
                     false},
        TakeoverCase{
            "program_load_from_the_offline_page",
            nav("https://pos.norvo.app/", "about:blank", "", false, "", NavigationStarter::program),
            false},
        TakeoverCase{"program_load_elsewhere",
                     nav("https://evil.invalid/", kPos, "", false, "", NavigationStarter::program),
                     false},
        TakeoverCase{"first_page_of_the_window",
                     nav("https://pos.norvo.app/", "", "https://evil.invalid/"), false}),
    norvo::test::NameFrom<&TakeoverCase::name>{});

// The hook answers true to let the navigation go on, so a takeover comes back as false.
TEST(TopNavigationHook, RefusesATakeoverWithOneLineAndLetsThePageGo) {
  test::StepLogDir log;
  auto hook = make_top_navigation_hook();
  // The log names the initiator by its origin alone, without the /taker path, and writes LOCALHOST
  // in lower case.
  EXPECT_FALSE(hook(
      nav("http://LOCALHOST:8095/taken", "http://localhost:8081/", "http://localhost:8095/taker")));
  EXPECT_TRUE(
      hook(nav("http://localhost:8081/b", "http://localhost:8081/", "http://localhost:8081/")));
  EXPECT_FALSE(hook(nav("https://pos.norvo.app/x", kPos, "data:text/html,x")));
  // An empty initiator is logged as an unknown document, and the redirect target is added in
  // brackets after the requested URL.
  EXPECT_FALSE(hook(nav("http://localhost:8095/r", "http://localhost:8081/", "", false,
                        "http://localhost:8095/evil")));
  // Same URLs as the call before; only the starter differs, and that alone turns the refusal into
  // a pass.
  EXPECT_TRUE(hook(nav("http://localhost:8095/r", "http://localhost:8081/", "", false,
                       "http://localhost:8095/evil", NavigationStarter::page)));
  // Five calls leave three lines, because the two permitted navigations log nothing here.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "on_navigation refused (top navigation from a frame of "
                             "http://localhost:8095 without a user gesture) -> "
                             "http://localhost:8095/taken",
                             "on_navigation refused (top navigation from a frame of no origin "
                             "of its own without a user gesture) -> https://pos.norvo.app/x",
                             "on_navigation refused (top navigation from an unknown document "
                             "without a user gesture) -> http://localhost:8095/r (redirected to "
                             "http://localhost:8095/evil)",
                         }));
}

}  // namespace
}  // namespace norvo::windows
