// The setup step and the menu-event handler against a fake shell.
#include "windows/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_app.hpp"
#include "step_log_reader.hpp"

namespace norvo::windows {
namespace {

using Lines = std::vector<std::string>;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 norvo-pos-app/1.0";

// An entry as the configuration file might hold it. It says visible = true and create = false on
// purpose: setup() must still build the window, and build it hidden.
WindowConfig main_entry() {
  WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "https://pos.norvo.app/";
  w.title = "Norvo POS";
  w.inner_size = {1200, 800};
  w.fullscreen = true;
  w.decorations = false;
  w.visible = true;
  w.user_agent = kUserAgent;
  return w;
}

// Only the window list differs between tests. The file name set here appears in the log and in the
// error about a missing window entry.
AppConfig config_with(std::vector<WindowConfig> windows) {
  AppConfig config;
  config.config_file_name = "norvo-pos.conf.json";
  config.pos_origin = "https://pos.norvo.app";
  config.frontend_location = "https://pos.norvo.app/";
  config.pos_host = "pos.norvo.app";
  config.windows = std::move(windows);
  return config;
}

// The complete log of a successful run. Other tests compare against its first lines by count or
// index, so adding or moving a line here also means adjusting lines_written and the index checks
// below.
const Lines kFullLog = {
    "setup() entered",
    "creating splash window ...",
    "splash window built OK",
    "reading window config from norvo-pos.conf.json ...",
    "window config OK (label='main', url='External(https://pos.norvo.app/)')",
    "building menu ...",
    "menu built OK",
    "creating main webview window ...",
    "main webview window built OK (hidden)",
    "spawning splash-closer task (2500ms)",
    "setup() returning Ok",
};

class Setup : public ::testing::Test {
 protected:
  test::StepLogDir log_;
};

// The script adds its three keys to an object the page may already have: other keys stay, and keys
// of the same name are overwritten. The comparison covers every space and line break.
TEST(BootstrapScript, ExactText) {
  EXPECT_EQ(bootstrap_script(),
            "\n(function () {\n  try {\n    window.__NORVO_POS__ = Object.assign("
            "window.__NORVO_POS__ || {}, {\n      client: 'webkitgtk',\n      bridgeVersion: 2,\n"
            "      capabilities: ['printing']\n    });\n  } catch (_) {}\n})();\n");
}

TEST_F(Setup, BuildsSplashMenuHiddenMainAndSpawnsTheCloser) {
  test::FakeApp app(config_with({main_entry()}));
  auto result = setup(app);
  ASSERT_TRUE(result.ok()) << result.error();
  // The journal shows what was asked of the shell and in which order, while the log shows what
  // setup() wrote about it. The splash comes first, so that something is on screen during the
  // remaining steps.
  EXPECT_EQ(app.journal->entries(),
            (Lines{"build_window splash", "build_menu", "build_window main", "spawn"}));
  EXPECT_EQ(log_.lines(), kFullLog);

  ASSERT_EQ(app.built.size(), 2u);
  const auto& splash = app.built[0];
  EXPECT_EQ(splash.window.label, "splash");
  EXPECT_EQ(splash.window.url, "splash://index");
  EXPECT_EQ(splash.window.inner_size.width, 480);
  EXPECT_EQ(splash.window.inner_size.height, 360);
  // No position is given because the window is centred instead.
  EXPECT_FALSE(splash.window.position.has_value());
  EXPECT_EQ(splash.window.title, "");
  EXPECT_FALSE(splash.window.resizable);
  EXPECT_FALSE(splash.window.decorations);
  EXPECT_TRUE(splash.window.always_on_top);
  EXPECT_FALSE(splash.window.always_on_bottom);
  EXPECT_TRUE(splash.window.shadow);
  EXPECT_TRUE(splash.window.center);
  EXPECT_TRUE(splash.window.visible);
  EXPECT_TRUE(splash.window.focus);
  EXPECT_FALSE(splash.window.fullscreen);
  EXPECT_FALSE(splash.window.user_agent.has_value());
  EXPECT_FALSE(splash.menu.has_value());
  EXPECT_TRUE(splash.init_scripts.empty());
  EXPECT_FALSE(static_cast<bool>(splash.navigation_hook));

  const auto& main = app.built[1];
  EXPECT_EQ(main.window.label, "main");
  EXPECT_EQ(main.window.url, "https://pos.norvo.app/");
  EXPECT_EQ(main.window.title, "Norvo POS");
  EXPECT_EQ(main.window.inner_size.width, 1200);
  EXPECT_EQ(main.window.inner_size.height, 800);
  EXPECT_TRUE(main.window.fullscreen);
  EXPECT_FALSE(main.window.decorations);
  EXPECT_EQ(main.window.user_agent, kUserAgent);
  // The entry asked for a visible window. It stays hidden behind the splash until the spawned task
  // shows it.
  EXPECT_FALSE(main.window.visible);
  ASSERT_TRUE(main.menu.has_value());
  ASSERT_EQ(main.menu->submenus.size(), 1u);
  const auto& ver = main.menu->submenus[0];
  EXPECT_EQ(ver.text, "Ver");
  EXPECT_TRUE(ver.enabled);
  ASSERT_EQ(ver.items.size(), 1u);
  EXPECT_EQ(ver.items[0].id, "toggle_fullscreen");
  EXPECT_EQ(ver.items[0].text, "Pantalla completa");
  EXPECT_TRUE(ver.items[0].enabled);
  EXPECT_FALSE(ver.items[0].accelerator.has_value());
  EXPECT_EQ(main.init_scripts, (std::vector<std::string>{std::string(bootstrap_script())}));
  // The test calls the hook itself, with one address of the POS host and one outside it. This has
  // to come after the comparison with kFullLog, since the hook writes to the same log.
  ASSERT_TRUE(static_cast<bool>(main.navigation_hook));
  EXPECT_TRUE(main.navigation_hook("https://pos.norvo.app/caja"));
  EXPECT_FALSE(main.navigation_hook("https://example.invalid/"));
  EXPECT_EQ(log_.lines().back(), "on_navigation -> https://example.invalid/");
}

TEST_F(Setup, SpawnedTaskHandsOverAfterTheRealDelay) {
  test::FakeApp app(config_with({main_entry()}));
  ASSERT_TRUE(setup(app).ok());
  ASSERT_EQ(app.spawned.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  // setup() only hands the task over and the fake keeps it, so nothing has waited so far. The call
  // runs it on this thread with its real delay, which makes this test take about 2.5 s.
  app.spawned[0]();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  // The upper bound leaves 1.5 s of slack for a busy machine and still catches a delay that is far
  // too long.
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  auto entries = app.journal->entries();
  // The four requests made by setup() come before these, so end() - 3 stays inside the list. The
  // main window is shown before it is asked to take the focus.
  EXPECT_EQ(Lines(entries.end() - 3, entries.end()),
            (Lines{"close splash", "show main", "set_focus main"}));
  // The step holds no handle of its own: the task released both.
  EXPECT_EQ(app.windows["splash"].use_count(), 1);
  // The one owner left is the map of the fake. A window missing from the map would give 0 here, so
  // the check also proves that it was built.
  EXPECT_EQ(app.windows["main"].use_count(), 1);
}

// Two entries with different labels and addresses show that the rest of the list is ignored and
// not built as further windows.
TEST_F(Setup, OnlyTheFirstEntryBecomesTheMainWindowAndStaysHidden) {
  WindowConfig second = main_entry();
  second.label = "second";
  second.url = "https://other.invalid/";
  WindowConfig first = main_entry();
  first.visible = true;
  test::FakeApp app(config_with({first, second}));
  ASSERT_TRUE(setup(app).ok());
  ASSERT_EQ(app.built.size(), 2u);
  EXPECT_EQ(app.built[1].window.label, "main");
  EXPECT_FALSE(app.built[1].window.visible);
  EXPECT_EQ(app.windows.count("second"), 0u);
}

TEST_F(Setup, EmptyWindowListIsLoggedAndReturned) {
  test::FakeApp app(config_with({}));
  auto result = setup(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "missing window config in norvo-pos.conf.json");
  // The entry is looked up after the splash has been built, so the first four lines are there and
  // the splash is already open. The error takes the place of the "window config OK" line.
  EXPECT_EQ(log_.lines(), (Lines{kFullLog[0], kFullLog[1], kFullLog[2], kFullLog[3],
                                 "ERROR: missing window config in norvo-pos.conf.json"}));
  EXPECT_EQ(app.journal->entries(), (Lines{"build_window splash"}));
}

// One step of setup() that the shell refuses, with the traces expected up to that point.
// lines_written counts from the start of kFullLog.
struct Failure {
  const char* what;           // "splash", "menu" or "main"
  std::size_t lines_written;  // how far the log got
  std::vector<std::string> requests;
};

// GoogleTest finds this function by argument type and uses it to name the parameter in its
// messages; without it, the raw bytes of the struct would be printed.
void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.what;
}

class SetupFailure : public Setup, public ::testing::WithParamInterface<Failure> {};

// Unlike the missing window entry, an error of the shell adds no line to the log. It is only
// returned, with its text unchanged.
TEST_P(SetupFailure, ErrorIsReturnedAsIsWithoutALine) {
  const auto& f = GetParam();
  test::FakeApp app(config_with({main_entry()}));
  std::string what = f.what;
  // The fake has a single error for the menu, but keeps window errors by label, so "splash" and
  // "main" can share the other branch.
  if (what == "menu") {
    app.build_menu_error = "menu refused";
  } else {
    app.build_window_errors[what] = what + " refused";
  }
  auto result = setup(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), what == "menu" ? "menu refused" : what + " refused");
  // For "menu" the count is 6: the log ends with "building menu ..." and lacks "menu built OK".
  // The step is announced before it is tried, so the last line names the one that failed.
  EXPECT_EQ(log_.lines(), Lines(kFullLog.begin(), kFullLog.begin() + f.lines_written));
  EXPECT_EQ(app.journal->entries(), f.requests);
  // A closer started after a failure would have no finished main window to show.
  EXPECT_TRUE(app.spawned.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(Failure{"splash", 2, {"build_window splash"}},
                      Failure{"menu", 6, {"build_window splash", "build_menu"}},
                      Failure{
                          "main", 8, {"build_window splash", "build_menu", "build_window main"}}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.what); });

// spoil is a plain function pointer, so the lambdas in the table must not capture anything.
struct BadEntry {
  const char* name;
  void (*spoil)(WindowConfig&);
  const char* error;
};

void PrintTo(const BadEntry& e, std::ostream* os) {
  *os << e.name;
}

class SetupBadEntry : public Setup, public ::testing::WithParamInterface<BadEntry> {};

// The shell's own checks of a window entry run before the main window is asked for.
TEST_P(SetupBadEntry, ShellRefusesTheEntryBeforeTheMainWindowIsBuilt) {
  WindowConfig entry = main_entry();
  GetParam().spoil(entry);
  test::FakeApp app(config_with({entry}));
  auto result = setup(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().error);
  const Lines lines = log_.lines();
  // The config line and the menu come before the check, so the log is as long as when the shell
  // refuses the main window itself. The difference is in the journal, which has no "build_window
  // main" here.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.back(), "creating main webview window ...");
  EXPECT_EQ(app.journal->entries(), (Lines{"build_window splash", "build_menu"}));
  EXPECT_TRUE(app.spawned.empty());
}

// Each case spoils a single field of an otherwise valid entry, so the error can only come from
// that field. With an empty label there is no name to put in the message.
INSTANTIATE_TEST_SUITE_P(
    Entries, SetupBadEntry,
    ::testing::Values(BadEntry{"EmptyLabel", [](WindowConfig& w) { w.label.clear(); },
                               "window entry has an empty label"},
                      BadEntry{"NoUrl", [](WindowConfig& w) { w.url.clear(); },
                               "window entry 'main' has no URL"},
                      BadEntry{"ZeroWidth", [](WindowConfig& w) { w.inner_size.width = 0; },
                               "window entry 'main' has an empty inner size"},
                      BadEntry{"NegativeHeight", [](WindowConfig& w) { w.inner_size.height = -1; },
                               "window entry 'main' has an empty inner size"}),
    [](const ::testing::TestParamInfo<BadEntry>& info) { return std::string(info.param.name); });

// The window is built directly and not through setup(), which keeps the log empty. Some tests rely
// on that to show that the handler writes nothing.
class MenuEvent : public ::testing::Test {
 protected:
  MenuEvent() : app_(config_with({main_entry()})) {
    // Build the main window through the fake so that the handler can find it.
    shell::WindowSettings settings;
    settings.window = main_entry();
    (void)app_.build_window(settings);
    // Points to the same window object that the fake holds, so a test can set its state or make it
    // fail before calling the handler.
    main_ = app_.windows["main"];
  }
  test::StepLogDir log_;
  test::FakeApp app_;
  std::shared_ptr<test::FakeWindow> main_;
};

TEST_F(MenuEvent, TogglingTwiceReturnsToTheFormerState) {
  // Starting from both states shows that the handler reads the current state of the window. One
  // that always began with full screen would fail the second round.
  for (bool start : {false, true}) {
    main_->fullscreen = start;
    on_menu_event(app_, "toggle_fullscreen");
    EXPECT_EQ(main_->fullscreen, !start);
    on_menu_event(app_, "toggle_fullscreen");
    EXPECT_EQ(main_->fullscreen, start);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MenuEvent, FailedQueryEntersFullScreen) {
  // The window really is in full screen, so a handler that could read the state would ask for
  // false. The expected true shows that a failed query counts as not being in full screen.
  main_->fullscreen = true;
  main_->fail_query = true;
  on_menu_event(app_, "toggle_fullscreen");
  auto entries = app_.journal->entries();
  EXPECT_EQ(entries.back(), "set_fullscreen true main");
}

TEST_F(MenuEvent, OtherIdentifiersDoNothing) {
  auto before = app_.journal->entries();
  // The identifier has to match exactly: a trailing space or upper case is enough for it to be
  // ignored. The journal stays the same, so the window isn't even looked up.
  for (const char* id : {"", "toggle_fullscreen ", "TOGGLE_FULLSCREEN", "quit", "close"}) {
    on_menu_event(app_, id);
  }
  EXPECT_EQ(app_.journal->entries(), before);
}

TEST_F(MenuEvent, NoMainWindowDoesNothing) {
  test::FakeApp empty(config_with({main_entry()}));
  on_menu_event(empty, "toggle_fullscreen");
  // The lookup is the only request. This fake never built a window, so the handler stops there.
  EXPECT_EQ(empty.journal->entries(), (Lines{"get_webview_window main"}));
}

TEST_F(MenuEvent, FailedChangeIsSilent) {
  // The change is still requested and appears in the journal, but its failure leaves no line in
  // the log.
  main_->gone = true;
  on_menu_event(app_, "toggle_fullscreen");
  EXPECT_EQ(app_.journal->entries().back(), "set_fullscreen true main");
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace norvo::windows
