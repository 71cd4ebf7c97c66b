#pragma once
// The WebKitGTK application: the AppHandle the handlers see, its windows and the main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/builder.hpp"
#include "shell/call_router.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {

class GtkApp;

/// GObject data key under which a web view points to its NativeWindow.
inline constexpr const char* kNativeWindowKey = "norvo-native-window";

/// What handles on other threads may look at: whether the loop still runs, and its thread.
struct LoopState {
  std::atomic<bool> running{false};
  std::thread::id main_thread;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

/// Navigations a window remembers the facts of until its top frame starts one of them.
inline constexpr std::size_t kRecentNavigations = 32;

/// Navigations the top document reported, and loads the program asked for, that a window
/// remembers until its top frame starts one of them. Frames add to neither.
inline constexpr std::size_t kStartedNavigations = 16;

/// Replies of dropped calls a window holds at most; the oldest is released first.
inline constexpr std::size_t kHeldDroppedReplies = 64;

/// One web-view window; lives on the main thread, owned by GtkApp until GTK destroys it.
struct NativeWindow {
  GtkApp* app = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  NavigationHook navigation_hook;
  TopNavigationHook top_navigation_hook;
  // What decide-policy told of the latest navigations (gesture, Referer), for the top frame's
  // navigation when one of them turns out to be its first request; bounded, since frames
  // navigate too: a record a frame pushes out only costs a navigation its gesture.
  std::deque<TopNavigation> recent_navigations;
  // Top-frame navigations the top document (or one of its origin) reported through the shell's
  // own script world, and the program's own loads: who started them is known.
  std::deque<std::string> page_navigations;
  std::deque<std::string> program_loads;
  // The top frame's navigation under way, from its first request, and where it is now.
  std::optional<TopNavigation> top_chain;
  std::string top_chain_at;
  std::string committed_url;  // the top document's URL; empty before the first one
  bool fullscreen = false;
  // The state the last request asked for, looked at again after the commit that follows it.
  std::optional<bool> fullscreen_wanted;
  bool fullscreen_recheck = false;
  GdkWindowState state{};
  bool devtools_open = false;
  // Replies of dropped calls are held, never answered, so the page's promise stays pending; only
  // the latest kHeldDroppedReplies, so that a flood of wrong-key calls cannot grow memory.
  std::deque<ScriptMessageReplyPtr> dropped_replies;
  // The handlers that point to this window, on its GTK window, web view, inspector and content
  // manager; disconnected when GTK destroys the window (GtkApp::window_destroyed).
  SignalConnections signals;
  void hold_dropped(WebKitScriptMessageReply* reply);
};

/// A borrowed NativeWindow, for main-thread code only: valid while GtkApp holds the window, that is
/// until GTK destroys it. Owners hold the shared_ptr; handles on other threads a weak_ptr.
class NativeWindowRef {
 public:
  NativeWindowRef() = default;
  explicit NativeWindowRef(NativeWindow* window) : window_(window) {}
  /// A web view's kNativeWindowKey data.
  static NativeWindowRef from(gpointer data) {
    return NativeWindowRef(static_cast<NativeWindow*>(data));
  }
  explicit operator bool() const { return window_ != nullptr; }
  NativeWindow& operator*() const { return *window_; }
  NativeWindow* operator->() const { return window_; }

 private:
  NativeWindow* window_ = nullptr;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(const Builder& builder, AppConfig config, std::string key);
  ~GtkApp() override;

  const AppConfig& config() const override { return config_; }
  Result<std::shared_ptr<WindowHandle>> build_window(const WindowSettings& settings) override;
  Result<Menu> build_menu(Menu menu) override;
  std::vector<std::string> window_labels() override;
  std::shared_ptr<WindowHandle> get_webview_window(std::string_view label) override;
  Result<std::filesystem::path> app_data_dir() const override;
  void exit(int code) override;
  std::function<void(int code)> exit_request() override;
  void spawn(std::function<void()> task) override;

  /// Runs the setup handler and the main loop; returns the exit code.
  int run_loop();

  /// Runs `fn`; an exception ends the loop and is rethrown by run_loop.
  void guarded(const std::function<void()>& fn);

  NativeWindowRef find(std::string_view label);
  std::vector<NativeWindowRef> windows();
  void window_destroyed(NativeWindow& window);
  void menu_activated(const std::string& item_id);
  void script_message(NativeWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void navigation_attempt(NativeWindow& window, const char* uri, WebKitPolicyDecision* decision);
  /// The top frame of `window` sent the first request of a navigation to `url`.
  void top_navigation_began(NativeWindow& window, const char* url);
  /// The top frame's navigation was redirected to `url`.
  void top_navigation_redirected(NativeWindow& window, const char* url);
  /// The top frame of `window` got the response of a navigation to `url` (after redirects) and
  /// is about to show it: false when it must not. Judged by the chain's first request.
  bool top_navigation_started(NativeWindow& window, const char* url);
  /// The top document said it starts a navigation of the top frame to `url`.
  void page_navigation_reported(NativeWindow& window, std::string url);
  const std::shared_ptr<LoopState>& loop() const { return loop_; }
  const std::vector<std::string>& scheme_names() const { return scheme_names_; }

 private:
  void quit(int code);

  const Builder& builder_;
  AppConfig config_;
  std::string key_;
  std::vector<std::string> scheme_names_;
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
  std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> windows_;
  int exit_code_ = 0;
  std::exception_ptr failure_;
  CallRouter router_;
};

/// The thread-safe handle of one window: requests go to the main loop in order.
class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(std::string label, std::weak_ptr<NativeWindow> window,
                  std::shared_ptr<LoopState> loop, std::chrono::milliseconds answer_limit)
      : label_(std::move(label)),
        window_(std::move(window)),
        loop_(std::move(loop)),
        answer_limit_(answer_limit) {}
  std::string label() const override { return label_; }
  Result<void> show() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<bool> is_fullscreen() override;
  Result<void> set_fullscreen(bool fullscreen) override;

 private:
  Result<void> request(std::function<void(NativeWindow&)> op);

  std::string label_;
  std::weak_ptr<NativeWindow> window_;
  std::shared_ptr<LoopState> loop_;
  std::chrono::milliseconds answer_limit_;
};

/// The two halves of the page bridge: the page's API, and the key-holding transport.
struct BridgeScripts {
  std::string page;
  std::string transport;
};

/// Loads `url` in the window's web view as the program's own navigation.
void program_load(NativeWindow& window, const std::string& url);
/// Reloads the window's page as the program's own navigation.
void program_reload(NativeWindow& window);
/// Shows `html` as an about:blank document, as the program's own navigation.
void program_show_html(NativeWindow& window, const std::string& html);

/// Asks for full screen (or leaves it); asked again once, after the next commit, if the window's
/// state then differs (a compositor may drop a request sent between an ack and its commit).
void request_fullscreen(NativeWindow& window, bool fullscreen);

/// Creates the GTK window, its menu bar and web view for `settings` (main thread).
Result<std::shared_ptr<NativeWindow>> create_native_window(GtkApp& app,
                                                           const WindowSettings& settings,
                                                           const BridgeScripts& bridge);

/// Runs a granted built-in command that needs GTK for a page of `caller`; nullopt when the
/// backend has no such command.
std::optional<Reply> run_native_builtin(GtkApp& app, NativeWindow& caller, const InvokeCall& call);

/// Registers the builder's custom URI schemes on the default web context.
void register_schemes(GtkApp& app, const Builder& builder);

/// Builds the GTK menu bar of `menu`; activations go to app.menu_activated.
GtkWidget* create_menu_bar(GtkApp& app, const Menu& menu);

}  // namespace norvo::shell::gtk
