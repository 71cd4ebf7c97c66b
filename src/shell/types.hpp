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

/// A navigation of a window's top frame as it starts, with what the web view tells of its cause.
struct TopNavigation {
  std::string url;            // where the top frame goes
  std::string page_url;       // the top document it would leave; empty before the first one
  std::string initiator_url;  // the document that asked for it; empty when the web view names
                              // none (the program's own loads, reloads, history)
  bool user_gesture = false;  // asked for by a click or a key press
  bool redirect = false;      // a server's redirect of a navigation already started
};

/// Called on the main thread when a navigation of the window's top frame starts, after the
/// navigation hook allowed its URL; false stops it and the top document stays.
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
