#pragma once
// Reports a window's load failures, web-process ends, network changes and reload keys to its
// page-event handler, and carries out the handler's directives.

#include "shell/gtk/application.hpp"
#include "shell/page_events.hpp"

namespace norvo::shell::gtk {

/// Connects the signals of `window`'s web view and of the system network monitor; everything is
/// disconnected when the web view goes away.
void attach_page_events(NativeWindow& window, PageEventHandler handler);

/// The failure kind of a top-level load error: a network failure, an answer that was not shown
/// (a refused navigation or response, an unknown scheme) or a load replaced by another one.
LoadFailure classify_load_error(const GError* error);

}  // namespace norvo::shell::gtk
