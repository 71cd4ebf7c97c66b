#include "shell/gtk/inspector.hpp"

#include "lib/step_log.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {
namespace {

// "attach" and "open-window" are how WebKit opens it, whoever asked; FALSE lets WebKit go on.
gboolean on_inspector_opening(NativeWindow& w) {
  log_step(w.label + " window: web inspector opened");
  w.devtools_open = true;
  return FALSE;
}

void on_inspector_closed(NativeWindow& w) {
  log_step(w.label + " window: web inspector closed");
  w.devtools_open = false;
}

gboolean on_key_press(NativeWindow& w, const GdkEventKey* event) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool inspector_key = (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i) &&
                             mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!inspector_key) return FALSE;
  toggle_inspector(w);
  return TRUE;
}

}  // namespace

void attach_inspector(NativeWindow& w) {
  // The window owns these connections: they go with it, before the inspector and the window.
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
  const auto opening = [window = &w](WebKitWebInspector*) { return on_inspector_opening(*window); };
  w.signals.push_back(connect<gboolean(WebKitWebInspector*)>(inspector, "attach", opening));
  w.signals.push_back(connect<gboolean(WebKitWebInspector*)>(inspector, "open-window", opening));
  w.signals.push_back(connect<void(WebKitWebInspector*)>(
      inspector, "closed", [window = &w](WebKitWebInspector*) { on_inspector_closed(*window); }));
  if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w.webview))) {
    // On the window, before it hands the key to the focused view: the page or the inspector.
    w.signals.push_back(connect<gboolean(GtkWidget*, GdkEventKey*)>(
        w.window, "key-press-event",
        [window = &w](GtkWidget*, GdkEventKey* event) { return on_key_press(*window, event); }));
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
