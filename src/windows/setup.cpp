/*
 * Puts the application's windows together at start, then serves menu events and later launches.
 * setup runs in a fixed order (splash, config check, menu, hidden main window) and returns at the
 * first error. The main window's settings receive the menu, bootstrap script, navigation hooks and
 * recovery handler before it is built, and a background task then takes both window handles to
 * swap the splash for it. The later handlers hold no handles and look the windows up by label.
 */
#include "windows/setup.hpp"

#include <utility>

#include "lib/step_log.hpp"
#include "windows/navigation.hpp"
#include "windows/page_recovery.hpp"
#include "windows/splash.hpp"

namespace norvo::windows {
namespace {

// Used for lookups only: setup builds the main window from the config entry, whose label must
// match for the handlers to find it.
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kToggleFullscreen = "toggle_fullscreen";

shell::WindowSettings splash_settings() {
  shell::WindowSettings settings;
  WindowConfig& w = settings.window;
  w.label = "splash";
  w.url = "splash://index";
  w.title.clear();
  w.inner_size = {480, 360};
  w.resizable = false;
  w.decorations = false;
  w.always_on_top = true;
  w.always_on_bottom = false;
  w.shadow = true;
  w.center = true;
  return settings;
}

shell::Menu main_menu() {
  shell::Menu menu;
  menu.submenus.push_back(shell::Submenu{
      .text = "Ver",
      .enabled = true,
      .items = {shell::MenuItem{.id = std::string(kToggleFullscreen),
                                .text = "Pantalla completa",
                                .enabled = true,
                                .accelerator = std::nullopt}},
  });
  return menu;
}

}  // namespace

Result<void> setup(shell::AppHandle& app) {
  log_step("setup() entered");
  log_step("creating splash window ...");
  auto splash = app.build_window(splash_settings());
  if (!splash) return std::move(splash).take_error();
  log_step("splash window built OK");

  const AppConfig& config = app.config();
  log_step("reading window config from " + config.config_file_name + " ...");
  // Must come before front(), which is undefined on an empty list.
  if (config.windows.empty()) {
    log_step("ERROR: missing window config in " + config.config_file_name);
    return err("missing window config in " + config.config_file_name);
  }
  const WindowConfig& entry = config.windows.front();
  log_step("window config OK (label='" + entry.label + "', url='External(" + entry.url + ")')");

  log_step("building menu ...");
  auto menu = app.build_menu(main_menu());
  if (!menu) return std::move(menu).take_error();
  log_step("menu built OK");

  log_step("creating main webview window ...");
  auto settings = shell::window_settings_from_config(entry);
  if (!settings) return std::move(settings).take_error();
  settings->menu = std::move(*menu);
  settings->init_scripts.emplace_back(bootstrap_script());
  settings->navigation_hook = make_navigation_hook(config.pos_host);
  settings->top_navigation_hook = make_top_navigation_hook();
  settings->page_events = make_page_recovery(entry.url);
  // Overrides the config entry: the window loads behind the splash until splash_closer shows it.
  settings->window.visible = false;
  auto main = app.build_window(*settings);
  if (!main) return std::move(main).take_error();
  log_step("main webview window built OK (hidden)");

  log_step("spawning splash-closer task (2500ms)");
  // The lambda is mutable because it moves its captured handles on, so it can do its work only
  // once.
  app.spawn([splash = std::move(*splash), main = std::move(*main)]() mutable {
    splash_closer(std::move(splash), std::move(main));
  });
  log_step("setup() returning Ok");
  return ok();
}

void on_menu_event(shell::AppHandle& app, std::string_view item_id) {
  if (item_id != kToggleFullscreen) return;
  auto window = app.get_webview_window(kMainLabel);
  if (!window) return;
  auto current = window->is_fullscreen();
  // When the current state cannot be read, the item asks for full screen.
  bool next = current ? !*current : true;
  (void)window->set_fullscreen(next);
}

void on_second_launch(shell::AppHandle& app, const std::string& channel) {
  const std::string head = "second launch handed over (" + channel + "): ";
  // Checked first because the main window already exists, still hidden, while the splash is up;
  // showing it here would get ahead of splash_closer.
  if (auto splash = app.get_webview_window("splash")) {
    log_step(head + "splash window focused, the main window follows it");
    (void)splash->set_focus();
    return;
  }
  auto window = app.get_webview_window(kMainLabel);
  if (!window) {
    log_step(head + "no main window to show");
    return;
  }
  log_step(head + "main window shown and focused");
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace norvo::windows
