#pragma once
// The setup step and the menu-event handler of the application.

#include <string_view>

#include "shell/app.hpp"

namespace norvo::windows {

/// Builds the splash window, the menu, the hidden main window (bootstrap script, navigation hook)
/// and spawns the splash-closer task. Returns the first error of those steps.
Result<void> setup(shell::AppHandle& app);

/// Toggles full screen of the window labelled "main" for the item `toggle_fullscreen`.
void on_menu_event(shell::AppHandle& app, std::string_view item_id);

}  // namespace norvo::windows
