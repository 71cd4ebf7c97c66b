#include "shell/gtk/inspector.hpp"

#include "lib/step_log.hpp"

namespace norvo::shell::gtk {
namespace {

// "attach" and "open-window" are how WebKit opens it, whoever asked; FALSE lets WebKit go on.
gboolean on_inspector_opening(WebKitWebInspector*, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  log_step(w->label + " window: web inspector opened");
  w->devtools_open = true;
  return FALSE;
}

void on_inspector_closed(WebKitWebInspector*, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  log_step(w->label + " window: web inspector closed");
  w->devtools_open = false;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool inspector_key = (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i) &&
                             mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!inspector_key) return FALSE;
  toggle_inspector(*NativeWindowRef::from(data));
  return TRUE;
}

}  // namespace

void attach_inspector(NativeWindow& w) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
  g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_opening), &w);
  g_signal_connect(inspector, "open-window", G_CALLBACK(on_inspector_opening), &w);
  g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), &w);
  if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w.webview))) {
    // On the window, before it hands the key to the focused view: the page or the inspector.
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
  }
}

bool toggle_inspector(NativeWindow& w) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
  if (w.devtools_open) {
    webkit_web_inspector_close(inspector);
    w.devtools_open = false;
  } else {
    webkit_web_inspector_show(inspector);
    w.devtools_open = true;
  }
  return w.devtools_open;
}

}  // namespace norvo::shell::gtk
