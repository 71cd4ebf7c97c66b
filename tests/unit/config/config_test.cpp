// The compiled-in configuration of this test's build (release or dev origin); the suite is
// named after the build (ReleaseConfig, DevConfig).

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "lib/app_config.hpp"

namespace norvo {
namespace {

// Compares the AppConfig that build_app_config() returns, field by field, with literals and with
// values from the NORVO_TEST_* compile definitions. The tests read it through config(), which
// builds it once per process and hands out a reference to the same object. kOrigin feeds the
// expected location, policy, window URL and access patterns, while the build name decides the
// devtools expectation. The definitions given to this test therefore have to agree with those the
// configuration was built with.
constexpr std::string_view kBuild = NORVO_TEST_BUILD;
// Has no trailing slash: the tests append "/" for the location and window URL, and compare the
// bare form with pos_origin and the access pattern.
constexpr std::string_view kOrigin = NORVO_TEST_ORIGIN;

// The static is initialised on the first call, so a build error is reported once, in whichever
// test runs first. After an error the tests get a default AppConfig, which is why those that index
// into windows or grants assert the size first.
const AppConfig& config() {
  static const AppConfig built = [] {
    auto r = build_app_config();
    // ADD_FAILURE rather than an ASSERT macro, because ASSERT returns without a value and this
    // lambda has to return one.
    if (!r) ADD_FAILURE() << r.error();
    return r ? std::move(r).value() : AppConfig{};
  }();
  return built;
}

TEST(NORVO_CONFIG_SUITE, ProductIdentity) {
  const ProductInfo& p = config().product;
  EXPECT_EQ(p.name, "Norvo POS");
  EXPECT_EQ(p.version, "0.1.0");
  EXPECT_EQ(p.identifier, "com.norvo.pos.app");
  EXPECT_EQ(p.package_name, "norvo-pos-app");
  EXPECT_EQ(p.authors, "Norvo");
  EXPECT_EQ(p.description, "Norvo POS \xE2\x80\x94 cliente de escritorio WebKitGTK");
  // "Norvo POS" takes bytes 0 to 8, so the five bytes from offset 9 are a space, the three UTF-8
  // bytes of the dash and another space. This catches a dash that was re-encoded or replaced by a
  // hyphen.
  EXPECT_EQ(p.description.substr(9, 5), std::string("\x20\xE2\x80\x94\x20"));
  EXPECT_EQ(config().config_file_name, "norvo-pos.conf.json");
}

TEST(NORVO_CONFIG_SUITE, OriginLocationAndHost) {
  EXPECT_EQ(config().pos_origin, kOrigin);
  EXPECT_EQ(config().frontend_location, std::string(kOrigin) + "/");
  if (kOrigin == "https://pos.norvo.app") {
    EXPECT_EQ(config().pos_host, "pos.norvo.app");
  } else if (kOrigin == "http://localhost:8081") {
    EXPECT_EQ(config().pos_host, "localhost");
  }
}

TEST(NORVO_CONFIG_SUITE, ContentSecurityPolicyIsExact) {
  const std::string o(kOrigin);
  const std::string wss(NORVO_TEST_WSS);
  // One string comparison, so directive order, spacing and the missing final semicolon all count.
  // The origin appears in the seven directives from default-src to frame-src, the socket origin in
  // connect-src alone, and object-src and base-uri take neither.
  EXPECT_EQ(config().csp,
            "default-src 'self' " + o + "; script-src 'self' " + o +
                " 'unsafe-inline' 'unsafe-eval'; style-src 'self' " + o +
                " 'unsafe-inline'; img-src 'self' " + o + " data: blob:; font-src 'self' " + o +
                " data:; connect-src 'self' " + o + " " + wss +
                " ipc: http://ipc.localhost https://ipc.localhost; frame-src 'self' " + o +
                "; object-src 'none'; base-uri 'self'");
  // The default origins, spelled out.
  if (kOrigin == "https://pos.norvo.app") {
    // Uses neither kOrigin nor NORVO_TEST_WSS, so a wrong socket definition that matched an
    // equally wrong policy above would still fail here.
    EXPECT_EQ(config().csp,
              "default-src 'self' https://pos.norvo.app; script-src 'self' https://pos.norvo.app "
              "'unsafe-inline' 'unsafe-eval'; style-src 'self' https://pos.norvo.app "
              "'unsafe-inline'; img-src 'self' https://pos.norvo.app data: blob:; font-src "
              "'self' https://pos.norvo.app data:; connect-src 'self' https://pos.norvo.app "
              "wss://pos.norvo.app ipc: http://ipc.localhost https://ipc.localhost; frame-src "
              "'self' https://pos.norvo.app; object-src 'none'; base-uri 'self'");
  } else if (kOrigin == "http://localhost:8081") {
    EXPECT_EQ(config().csp,
              "default-src 'self' http://localhost:8081; script-src 'self' http://localhost:8081 "
              "'unsafe-inline' 'unsafe-eval'; style-src 'self' http://localhost:8081 "
              "'unsafe-inline'; img-src 'self' http://localhost:8081 data: blob:; font-src "
              "'self' http://localhost:8081 data:; connect-src 'self' http://localhost:8081 "
              "wss://localhost:8081 ipc: http://ipc.localhost https://ipc.localhost; frame-src "
              "'self' http://localhost:8081; object-src 'none'; base-uri 'self'");
  } else {
    // Reached after the comparison built from the definitions has run. A mismatch there still
    // counts as a failure, since GoogleTest reports a test as skipped only when nothing in it
    // failed.
    GTEST_SKIP() << "custom origin " << kOrigin << " (" << kBuild << ")";
  }
}

TEST(NORVO_CONFIG_SUITE, MainWindowEntry) {
  // Fatal on purpose: the next line takes element 0, which does not exist in an empty list.
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowConfig& w = config().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, std::string(kOrigin) + "/");
  EXPECT_EQ(w.title, "Norvo POS");
  EXPECT_EQ(w.inner_size.width, 1200);
  EXPECT_EQ(w.inner_size.height, 800);
  EXPECT_TRUE(w.fullscreen);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible);
  // Has to stop the test when unset, because the following lines dereference the optional.
  ASSERT_TRUE(w.user_agent);
  EXPECT_EQ(*w.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36 norvo-pos-app/1.0");
  // Pins the length separately from the text, so an edit made to both the configuration and the
  // literal above still fails until the count is updated too.
  EXPECT_EQ(w.user_agent->size(), 129u);
}

TEST(NORVO_CONFIG_SUITE, MainWindowEntryOtherSettings) {
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowConfig& w = config().windows[0];
  // Each bool already means "as expected": settings that should be off, or optionals that should
  // be empty, are negated. With center false, !w.center is true and passes. A new entry needs the
  // right polarity, since the loop below only checks for true.
  const std::pair<const char*, bool> flags[] = {
      {"center", !w.center},
      {"prevent_overflow", !w.prevent_overflow},
      {"resizable", w.resizable},
      {"maximizable", w.maximizable},
      {"minimizable", w.minimizable},
      {"closable", w.closable},
      {"focus", w.focus},
      {"focusable", w.focusable},
      {"maximized", !w.maximized},
      {"transparent", !w.transparent},
      {"always_on_top", !w.always_on_top},
      {"always_on_bottom", !w.always_on_bottom},
      {"visible_on_all_workspaces", !w.visible_on_all_workspaces},
      {"content_protected", !w.content_protected},
      {"skip_taskbar", !w.skip_taskbar},
      {"shadow", w.shadow},
      {"hidden_title", !w.hidden_title},
      {"accept_first_mouse", !w.accept_first_mouse},
      {"drag_drop_enabled", w.drag_drop_enabled},
      {"incognito", !w.incognito},
      {"zoom_hotkeys_enabled", !w.zoom_hotkeys_enabled},
      {"browser_extensions_enabled", !w.browser_extensions_enabled},
      {"use_https_scheme", !w.use_https_scheme},
      // The inspector is for the development client only.
      {"devtools (release: off, dev: on)", w.devtools == (std::string(NORVO_TEST_BUILD) == "dev")},
      {"javascript_disabled", !w.javascript_disabled},
      {"allow_link_preview", w.allow_link_preview},
      {"disable_input_accessory_view", !w.disable_input_accessory_view},
      {"position", !w.position},
      {"min_inner_size", !w.min_inner_size},
      {"max_inner_size", !w.max_inner_size},
      {"traffic_light_position", !w.traffic_light_position},
  };
  for (const auto& [name, as_expected] : flags) EXPECT_TRUE(as_expected) << name;
  // Holds pointers to avoid copying the optionals. They point into the static object behind
  // config(), so they stay valid for the whole test.
  const std::pair<const char*, const std::optional<std::string>*> unset[] = {
      {"theme", &w.theme},
      {"tabbing_identifier", &w.tabbing_identifier},
      {"window_classname", &w.window_classname},
      {"parent", &w.parent},
      {"additional_browser_args", &w.additional_browser_args},
      {"window_effects", &w.window_effects},
      {"background_color", &w.background_color},
      {"proxy_url", &w.proxy_url},
      {"background_throttling", &w.background_throttling},
      {"data_directory", &w.data_directory},
      {"data_store_identifier", &w.data_store_identifier},
      {"scroll_bar_style", &w.scroll_bar_style},
  };
  for (const auto& [name, value] : unset) EXPECT_FALSE(value->has_value()) << name;
  EXPECT_EQ(w.title_bar_style, "visible");
}

TEST(NORVO_CONFIG_SUITE, AccessTableGrantsExactlyTheBuiltInNamesToMainOnThreeOrigins) {
  // Commands are separated by whitespace, and adjacent literals are joined without any. The space
  // ending each continued piece is needed: without it, two commands would fuse into one name.
  const std::vector<std::pair<std::string, std::string>> areas = {
      {"app",
       "name version identifier bundle_type shell_version register_listener "
       "remove_listener"},
      {"event", "emit emit_to listen unlisten"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "new create_default append prepend insert remove remove_at items get popup "
       "set_as_app_menu set_as_window_menu set_as_macos_window_menu "
       "set_as_macos_help_menu text set_text is_enabled set_enabled is_checked "
       "set_checked set_accelerator set_icon"},
      {"path", "resolve_directory resolve normalize join dirname basename extname is_absolute"},
      {"resources", "close"},
      {"tray",
       "new get_by_id remove_by_id set_icon set_icon_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip "
       "set_visible"},
      {"webview", "list position size clear_browsing_data toggle_devtools"},
      {"window",
       "list title theme scale_factor inner_position outer_position inner_size "
       "outer_size cursor_position current_monitor primary_monitor "
       "available_monitors monitor_from_point is_always_on_top is_closable "
       "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
       "is_minimizable is_minimized is_resizable is_visible toggle_maximize"},
  };
  std::set<std::string> expected;
  for (const auto& [area, commands] : areas) {
    std::istringstream words(commands);
    // Builds the full name from area and command, so "app" and "name" give "shell:app.name".
    for (std::string c; words >> c;) expected.insert("shell:" + area + "." + c);
  }
  // The set drops duplicates, so a command listed twice in one area, or two fused by a lost space,
  // lowers the count and fails here before the table is compared.
  ASSERT_EQ(expected.size(), 89u);
  std::set<std::string> granted;
  for (const auto& [name, grants] : config().access) granted.insert(name);
  // Equality of whole sets catches a name missing from the table as well as one too many.
  EXPECT_EQ(granted, expected);

  for (const auto& [name, grants] : config().access) {
    ASSERT_EQ(grants.size(), 3u) << name;
    EXPECT_EQ(grants[0].origin, AccessGrant::Origin::Local) << name;
    EXPECT_EQ(grants[1].origin, AccessGrant::Origin::Remote) << name;
    EXPECT_EQ(grants[1].remote_pattern, kOrigin) << name;
    EXPECT_EQ(grants[2].origin, AccessGrant::Origin::Remote) << name;
    EXPECT_EQ(grants[2].remote_pattern, "http://localhost:8081") << name;
    for (const AccessGrant& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
    }
  }
}

TEST(NORVO_CONFIG_SUITE, DefaultIconIsThe32x32RgbaFile) {
  const RgbaIcon& icon = config().default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes are 4096. The size is asserted before single bytes are indexed
  // below.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::ifstream file(NORVO_TEST_ICON_FILE, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened yields an empty vector, which then fails the comparison.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  EXPECT_EQ(icon.rgba, bytes);
  // Corners are transparent (rounded square), the centre is opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixel index is row * width + column, times 4 bytes, plus 3 for alpha: (16 * 32 + 16) * 4 + 3 =
  // 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace norvo
