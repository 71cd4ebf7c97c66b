#pragma once
// WebKit's web inspector on a window whose developer tools are on: its key, and the open state
// that the key, the context menu's "Inspect Element" and the built-in toggle share.

#include "shell/gtk/application.hpp"

namespace norvo::shell::gtk {

/// Follows the inspector's opening and closing; with developer tools on, Ctrl+Shift+I toggles
/// it. Without them the window takes no key of its own and the inspector never opens.
void attach_inspector(NativeWindow& w);

/// Opens the inspector when it is closed and closes it when it is open. Returns whether it is
/// open now. Only for a window whose developer tools are on.
bool toggle_inspector(NativeWindow& w);

}  // namespace norvo::shell::gtk
