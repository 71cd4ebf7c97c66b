// The main window's navigation allow-list over normalised URLs, and the hook that logs each one.
#include "windows/navigation.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "step_log_reader.hpp"

namespace norvo::windows {
namespace {

constexpr const char* kPosHost = "pos.norvo.app";

struct Case {
  const char* url;
  bool allowed;
};

class AllowedNavigation : public ::testing::TestWithParam<Case> {};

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

TEST(AllowedNavigation, EmptyPosHostAllowsNoHttps) {
  auto url = parse_url("https://x.invalid/");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(allowed_navigation(*url, ""));
}

TEST(NavigationHook, LogsTheNormalisedUrlOnceAndAnswers) {
  test::StepLogDir log;
  auto hook = make_navigation_hook("POS.norvo.app");
  EXPECT_TRUE(hook("HTTPS://POS.NORVO.APP:443/a/../b"));
  EXPECT_FALSE(hook("https://example.invalid/"));
  EXPECT_FALSE(hook("not a url"));
  EXPECT_TRUE(hook("about:srcdoc"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "on_navigation -> https://pos.norvo.app/b",
                             "on_navigation -> https://example.invalid/",
                             "on_navigation -> not a url",
                             "on_navigation -> about:srcdoc",
                         }));
}

}  // namespace
}  // namespace norvo::windows
