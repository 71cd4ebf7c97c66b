#pragma once
// The running application as handlers see it, and the windows it holds.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace norvo::shell {

/// A web-view window. Every operation may be called from any thread: requests are queued to the
/// main loop and carried out there in the order they were made.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  /// Queues a show request; fails only when the event loop has stopped.
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  /// Same as the user closing the window.
  virtual Result<void> close() = 0;
  /// Answers on the calling thread when it is the main thread, otherwise waits for the main loop.
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
};

/// What handlers receive: the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const AppConfig& config() const = 0;
  /// Builds a web-view window; returns its handle or an error text.
  virtual Result<std::shared_ptr<WindowHandle>> build_window(const WindowSettings& settings) = 0;
  /// Validates a menu for use as a window menu.
  virtual Result<Menu> build_menu(Menu menu) = 0;
  /// The labels of the open web-view windows, in label order.
  virtual std::vector<std::string> window_labels() = 0;
  /// The single-web-view window labelled `label`, or nullptr.
  virtual std::shared_ptr<WindowHandle> get_webview_window(std::string_view label) = 0;
  /// Per-user data directory joined with the application identifier. Never creates it.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  /// Asks the event loop to end the application with `code`.
  virtual void exit(int code) = 0;
  /// The same request as a function that any thread may call at any time, also after the
  /// application has gone (it then does nothing): for requests from outside the event loop.
  virtual std::function<void(int code)> exit_request() = 0;
  /// Runs `task` on the async runtime (a detached worker thread).
  virtual void spawn(std::function<void()> task) = 0;
};

/// Settings of a window built from a configuration entry (every setting of the entry applied).
Result<WindowSettings> window_settings_from_config(const WindowConfig& entry);

/// `$XDG_DATA_HOME` (absolute) or `$HOME/.local/share`, joined with `identifier`.
Result<std::filesystem::path> user_data_dir(std::string_view identifier);

}  // namespace norvo::shell
