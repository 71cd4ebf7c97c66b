#pragma once
// The setup step and the menu-event handler of the application.

#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace norvo::windows {

/// Builds the splash window, the menu, the hidden main window (bootstrap script, navigation hook)
/// and spawns the splash-closer task. Returns the first error of those steps.
Result<void> setup(shell::AppHandle& app);

/// Toggles full screen of the window labelled "main" for the item `toggle_fullscreen`; does
/// nothing for any other item and never reports a failure.
void on_menu_event(shell::AppHandle& app, std::string_view item_id);

/// A later launch of the client in this session, reported through `channel`: one step-log line,
/// and the window the user should see comes to the front (the main window, shown and focused in
/// the full-screen state it had; the splash while it is still up, the main window following it).
void on_second_launch(shell::AppHandle& app, const std::string& channel);

/// The bridge bootstrap script run at the start of every document of the main window: merges
/// client, bridgeVersion and capabilities into window.__NORVO_POS__.
std::string_view bootstrap_script();

}  // namespace norvo::windows
