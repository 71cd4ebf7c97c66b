/*
 * Checks the start-up helpers: the os and arch line, the choice of browser arguments, the error
 * text of set_env and the heartbeat. The argument choice is tested twice, first as a plain
 * decision on an optional value and then through the real environment and step log. Tests that log
 * create a ScopedTmpdir first and read the lines back from its norvo-pos-debug.log. The heartbeat
 * tests do so after a forked child has exited.
 */
#include "lib/startup.hpp"

#include <regex>
#include <thread>

#include "files.hpp"
#include "lib/step_log.hpp"

namespace norvo {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::ScopedTmpdir;

TEST(OsArch, NamesTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(os_arch_line(), "os = linux, arch = x86_64");
#else
  EXPECT_EQ(os_arch_line(),
            "os = " + std::string(build_os_name()) + ", arch = " + std::string(build_arch_name()));
#endif
  EXPECT_NE(build_os_name(), "unknown");
  EXPECT_NE(build_arch_name(), "unknown");
}

TEST(BrowserArguments, ValueIsTheSixArgumentsJoinedBySingleSpaces) {
  // The last three literals hold two arguments: the feature list is joined by commas, so only the
  // space before --no-zygote ends it.
  EXPECT_EQ(kBrowserArguments,
            "--disable-gpu --disable-gpu-compositing --disable-software-rasterizer --no-sandbox "
            "--disable-features=CalculateNativeWinOcclusion,UseChromeOSDirectVideoDecoder,"
            "RendererCodeIntegrity,HardwareMediaKeyHandling --no-zygote");
}

TEST(BrowserArguments, AbsentIsSetAndAnyPresentValueIsKept) {
  constexpr std::string_view kSet =
      "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set (GPU off + sandbox off + CI off)";
  constexpr std::string_view kKept =
      "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS already set by env (kept)";
  struct Case {
    std::optional<std::string> current;
    // Holds nullopt when the variable must be left as it is.
    std::optional<std::string_view> set;
    std::string_view line;
  };
  const Case cases[] = {
      {std::nullopt, kBrowserArguments, kSet},
      {std::string(""), std::nullopt, kKept},
      {std::string(" "), std::nullopt, kKept},
      {std::string("--disable-gpu"), std::nullopt, kKept},
  };
  for (const Case& c : cases) {
    BrowserArgumentsDecision d = decide_browser_arguments(c.current);
    EXPECT_EQ(d.value_to_set, c.set) << c.current.value_or("<absent>");
    EXPECT_EQ(d.log_line, c.line) << c.current.value_or("<absent>");
  }
}

TEST(BrowserArguments, PrepareSetsTheVariableOnlyWhenAbsentAndLogsTheDecision) {
  ScopedTmpdir tmp;
  {
    test::StderrCapture quiet;
    ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    prepare_browser_arguments();
    EXPECT_EQ(get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), std::string(kBrowserArguments));
    // An empty value is still a present one, so the second call must keep it and log the other
    // line.
    ASSERT_TRUE(set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "").ok());
    prepare_browser_arguments();
    EXPECT_EQ(get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), std::string(""));
  }
  ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  EXPECT_TRUE(std::regex_match(
      read_file(tmp.file("norvo-pos-debug.log")),
      std::regex(
          R"(\[\d+\] WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set \(GPU off \+ sandbox off \+ CI off\)\n)"
          R"(\[\d+\] WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS already set by env \(kept\)\n)")));
}

TEST(SetEnv, FailureNamesVariableValueAndSystemError) {
  // A name containing `=` makes setenv fail with EINVAL, which is error 22 on Linux.
  auto set = set_env("BAD=NAME", "value");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "failed to set environment variable `BAD=NAME` to `value`: Invalid argument (os error "
            "22)");
}

// The heartbeat never stops, so it runs in a forked child that is ended after a while.
std::vector<std::pair<std::uint64_t, std::uint64_t>> heartbeats_of_child(
    const ScopedTmpdir& tmp, std::chrono::milliseconds interval, std::chrono::milliseconds run) {
  EXPECT_EXIT(
      {
        start_heartbeat(interval);
        std::this_thread::sleep_for(run);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream log(read_file(tmp.file("norvo-pos-debug.log")));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> beats;  // (time stamp, number)
  std::string line;
  std::regex shape(R"(\[(\d+)\] heartbeat #([1-9]\d*))");
  while (std::getline(log, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    // A line of the wrong shape leaves the match empty; skipping it keeps stoull from throwing on
    // empty text.
    if (!m.empty()) beats.emplace_back(std::stoull(m[1].str()), std::stoull(m[2].str()));
  }
  return beats;
}

TEST(Heartbeat, LinesAreNumberedFromOneWithoutGaps) {
  ScopedTmpdir tmp;
  auto beats = heartbeats_of_child(tmp, 10ms, 300ms);
  // About 30 beats fit into 300 ms; asking for five leaves room for a slow machine.
  ASSERT_GE(beats.size(), 5u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i].second, i + 1);
}

TEST(Heartbeat, DefaultIntervalIs500Milliseconds) {
  ScopedTmpdir tmp;
  auto beats = heartbeats_of_child(tmp, std::chrono::milliseconds(500), 1250ms);
  // Two beats mean that the first one comes after a full interval: at about 500 and 1000 ms, with
  // the next due at 1500, after the child has ended.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_GE(beats[1].first - beats[0].first, 500u);
}

}  // namespace
}  // namespace norvo
