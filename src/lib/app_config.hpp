#pragma once
// The compiled-in, read-only application configuration record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace norvo {

struct ProductInfo {
  std::string name;          // "Norvo POS"
  std::string version;       // "0.1.0"
  std::string identifier;    // "com.norvo.pos.app"
  std::string package_name;  // "norvo-pos-app"
  std::string authors;       // "Norvo"
  std::string description;   // "Norvo POS — cliente de escritorio WebKitGTK"
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

/// One window entry of the configuration; every setting the shell applies when it builds the
/// window from the entry.
struct WindowConfig {
  std::string label = "main";
  bool create = true;  // created automatically by the shell at start-up
  std::string url;     // absolute URL; external (loaded from the network)
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;
  bool center = false;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool maximized = false;
  bool visible = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;  // the shell's default: off
  std::optional<std::string> user_agent;
  bool prevent_overflow = false;     // keep inside the screen
  std::optional<std::string> theme;  // nullopt: follows the system
  std::string title_bar_style = "visible";
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> window_classname;
  bool accept_first_mouse = false;
  std::optional<std::string> parent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> window_effects;
  std::optional<std::string> background_color;
  std::optional<std::string> proxy_url;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<std::string> background_throttling;  // nullopt: the shell's default
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> scroll_bar_style;  // nullopt: the engine's default
};

/// One grant of the built-in command access table.
struct AccessGrant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string remote_pattern;         // origin text, only for Origin::Remote
  std::vector<std::string> windows;   // window label patterns (whole-label match)
  std::vector<std::string> webviews;  // web view label patterns
};

struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppConfig {
  std::string config_file_name;  // "norvo-pos.conf.json"
  ProductInfo product;
  std::vector<WindowConfig> windows;
  std::string frontend_location;  // the POS origin with a trailing slash
  std::string pos_origin;         // the POS origin, no trailing slash
  std::string pos_host;           // host name of the POS origin
  std::string csp;                // content security policy text
  RgbaIcon default_icon;          // 32x32 RGBA
  std::map<std::string, std::vector<AccessGrant>, std::less<>> access;  // built-in name -> grants
};

/// The name of the configuration file compiled into the executable.
inline constexpr std::string_view kConfigFileName = "norvo-pos.conf.json";

/// Parses the configuration compiled into this executable. Never reads files or the environment.
Result<AppConfig> build_app_config();

/// The product identifier of the configuration compiled into this executable, read alone (small
/// enough for any stack), for the checks that come before the configuration is built.
Result<std::string> app_identifier();

/// Parses a configuration from its texts: the record (JSON), the access table (JSON) and the
/// default icon (32x32 RGBA, 4,096 bytes). Unknown keys and wrong types are errors.
Result<AppConfig> parse_app_config(std::string_view config_json, std::string_view access_json,
                                   std::string_view icon_rgba);

}  // namespace norvo
