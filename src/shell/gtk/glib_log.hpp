#pragma once
// GLib's, GTK's and WebKit's own messages on standard error, written so that they never wait.

namespace norvo::shell::gtk {

/// Makes every GLib log message (warnings of GTK and WebKit included) go out through
/// copy_to_stderr, formatted as GLib's default writer does, with the same messages dropped (debug
/// and info unless G_MESSAGES_DEBUG asks for them). Takes effect once per process.
void route_glib_log_through_copy_to_stderr();

}  // namespace norvo::shell::gtk
