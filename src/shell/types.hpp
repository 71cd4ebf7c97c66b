#pragma once
// Plain data exchanged between the program and the web-view shell. No platform types here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_config.hpp"
#include "lib/result.hpp"
#include "shell/page_events.hpp"
#include "shell/payload.hpp"

namespace norvo::shell {

class AppHandle;

/// A request of a registered custom URI scheme.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string webview_label;
};

/// The one response to a custom-scheme request.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

/// A menu item that carries an identifier; activations are routed to the menu-event listeners.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> items;
};

/// A window's own menu bar.
struct Menu {
  std::vector<Submenu> submenus;
};

/// Called on the main thread with the URL (normalised text) of every pending navigation of the
/// window's web view, top frame and sub-frames; false cancels the navigation.
using NavigationHook = std::function<bool(const std::string& url)>;

/// Who started a navigation of a window's top frame, as far as the shell could establish it.
enum class NavigationStarter {
  unknown,  // no proof: possibly a frame of another origin
  program,  // the program's own load or reload
  page,     // the top document, or a document of its origin, said so through the shell's own
            // script world (the engine tells it only of navigations such documents start)
};

/// A navigation of a window's top frame, judged when its response comes, with what the shell
/// knows of its first request (a redirect chain is judged by the request that began it).
struct TopNavigation {
  std::string url;            // the first request: where the top frame was sent
  std::string page_url;       // the top document it would leave; empty before the first one
  std::string initiator_url;  // the first request's Referer: the document that asked for it;
                              // empty when the web view names none (or the starter withheld it)
  bool user_gesture = false;  // asked for by a click or a key press
  std::string final_url;      // where the chain ends (after redirects); empty: at `url`
  NavigationStarter starter = NavigationStarter::unknown;
};

/// Called on the main thread when the response of a navigation of the window's top frame comes,
/// after the navigation hook allowed each of its URLs; false stops it and the top document stays.
using TopNavigationHook = std::function<bool(const TopNavigation& navigation)>;

/// Everything a web-view window is built from.
struct WindowSettings {
  WindowConfig window;  // label, url, size, flags, user agent ...
  std::optional<Menu> menu;
  std::vector<std::string> init_scripts;  // run in the top frame of every document, in order
  NavigationHook navigation_hook;         // empty: every navigation is allowed
  TopNavigationHook top_navigation_hook;  // empty: every allowed navigation goes on
  PageEventHandler page_events;           // empty: load failures and process ends unhandled
};

/// A call from a page, as the shell hands it to the command handler.
struct InvokeCall {
  std::string command;
  /// The arguments as JSON text, or raw bytes when the page passed an ArrayBuffer / typed array.
  Payload payload;
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

/// The one reply to a call: success or failure, each with a JSON value. Object members keep
/// their insertion order (records in replies list their fields in declaration order).
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;
  static Reply success(nlohmann::ordered_json v) { return Reply{true, std::move(v)}; }
  static Reply failure(nlohmann::ordered_json v) { return Reply{false, std::move(v)}; }
};

/// Program command handler: returns the reply, or nullopt when the command is not handled.
using InvokeHandler = std::function<std::optional<Reply>(AppHandle&, const InvokeCall&)>;
/// What the access check of built-in commands knows about this run besides the call.
struct AccessContext {
  const AppConfig* config = nullptr;
  std::span<const std::string> custom_schemes;
};

/// The access policy of built-in commands the program registers: true when a grant admits the
/// call's page, window and web view.
using AccessCheck = std::function<bool(const AccessContext& context, const InvokeCall& call)>;

/// The built-in commands a backend carries out itself (window geometry, monitors, developer
/// tools): the reply, or nullopt when it has no such command.
using NativeBuiltins = std::function<std::optional<Reply>(const InvokeCall& call)>;

using MenuEventHandler = std::function<void(AppHandle&, std::string_view item_id)>;
using SetupHandler = std::function<Result<void>(AppHandle&)>;

}  // namespace norvo::shell
