// The built-in commands that need GTK ("shell:<area>.<command>"); the portable ones are the call
// router's. The access table has already been checked; these only carry the call out.

#include <cmath>
#include <map>

#include "shell/binding.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/inspector.hpp"

namespace norvo::shell::gtk {
namespace {

// Replies keep their members in the order written here ({"width", "height"}); arguments are
// bound from the call's payload with the typed binder, as the program commands' are.
using Json = nlohmann::ordered_json;

// Bundles what one handler run needs, all by reference. It is built on the stack of
// `run_native_builtin` and ends with that call, so a handler must not keep it for work that
// finishes later.
struct Ctx {
  GtkApp& app;
  NativeWindow& caller;
  const InvokeCall& call;

  // Binds one argument from the call's payload. A failed bind comes back as an error Result, which
  // the handler returns unchanged so that it becomes the call's failure reply.
  template <class K>
  Result<typename K::Value> arg(const Arg<K>& a) const {
    return a.bind(call.payload, call.command);
  }
};

using Fn = std::function<Result<Json>(Ctx&)>;

// Integer pixel values widen to double here, so 10 is written as 10.0; a page's JSON parser reads
// the same number.
Json point(double x, double y) {
  return Json{{"x", x}, {"y", y}};
}
Json size(double w, double h) {
  return Json{{"width", w}, {"height", h}};
}

/// The window named by the optional `label` argument, or the caller's own window.
Result<NativeWindowRef> target(Ctx& c) {
  // Three outcomes: a failed bind is an error, an absent label means the caller, and a given label
  // must name an open window.
  auto label = c.arg(optional_text("label"));
  if (!label) return err(label.error());
  if (!*label) return NativeWindowRef(&c.caller);
  const NativeWindowRef w = c.app.find(**label);
  // `find` gives an empty reference for an unknown label. The second test covers a window whose
  // GTK side has been cleared, since handlers use `w.window` without checking it.
  if (!w || !w->window) return err("window `" + **label + "` not found");
  return w;
}

// Accepts null and answers JSON null, so callers can pass on a failed monitor lookup without a
// test of their own.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  // GDK reports geometry in application pixels, not device pixels: a monitor 3840 pixels wide at
  // scale factor 2 has width 1920 here.
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  // The model may be null, and building a JSON string from a null pointer is undefined, hence the
  // explicit null value below.
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size(r.width, r.height)},
              {"position", point(r.x, r.y)},
              {"scale_factor", gdk_monitor_get_scale_factor(m)}};
}

GdkMonitor* primary_monitor(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Xvfb and some X servers name no primary monitor; the first one stands in.
  return m ? m : gdk_display_get_monitor(d, 0);
}

// A window that is not realized has no GdkWindow yet; every flag then reads as not set.
bool state_has(NativeWindow& w, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gw && (gdk_window_get_state(gw) & flag) != 0;
}

/// Read-only window queries that take the target window and return one JSON value.
template <class F>
Fn window_query(F f) {
  // Wraps `f` so that the optional `label` is resolved first and `f` only runs on a window that
  // exists. `f` is captured by value because the result lives on in the static table. `f` has no
  // way to report an error; a command that can fail by itself needs a handler of its own.
  return [f](Ctx& c) -> Result<Json> {
    auto w = target(c);
    if (!w) return err(w.error());
    // Parentheses matter: with braces, nlohmann's initializer-list constructor could wrap the
    // value in an array.
    return Json(f(**w));
  };
}

const std::map<std::string, Fn, std::less<>>& table() {
  // Built on the first call and kept for the rest of the run. The transparent comparator allows
  // lookups by string view.
  static const std::map<std::string, Fn, std::less<>> t{
      {"shell:window.title", window_query([](NativeWindow& w) {
         const char* t = gtk_window_get_title(w.window);
         return std::string(t ? t : "");
       })},
      {"shell:window.theme", window_query([](NativeWindow&) {
         // `g_object_get` writes through untyped pointers, so this must be a gboolean (an int); a
         // one-byte bool would be overrun.
         gboolean dark = FALSE;
         gchar* name = nullptr;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                      "gtk-theme-name", &name, nullptr);
         // `g_object_get` hands over a copy of the string, which this owner frees.
         const GCharPtr theme(name);
         // Either sign is enough: "Adwaita-dark" counts as dark even with the preference off,
         // while "Adwaita" then gives "light".
         const bool named_dark = theme && g_str_has_suffix(theme.get(), "-dark");
         return std::string(dark || named_dark ? "dark" : "light");
       })},
      {"shell:window.scale_factor", window_query([](NativeWindow& w) {
         return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
       })},
      {"shell:window.inner_position", window_query([](NativeWindow& w) {
         // Stays (0, 0) when the window is not realized.
         int x = 0, y = 0;
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) {
           gdk_window_get_origin(gw, &x, &y);
         }
         return point(x, y);
       })},
      {"shell:window.outer_position", window_query([](NativeWindow& w) {
         GdkRectangle r{};
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) {
           gdk_window_get_frame_extents(gw, &r);
         }
         return point(r.x, r.y);
       })},
      {"shell:window.inner_size", window_query([](NativeWindow& w) {
         int width = 0, height = 0;
         gtk_window_get_size(w.window, &width, &height);
         return size(width, height);
       })},
      {"shell:window.outer_size", window_query([](NativeWindow& w) {
         GdkRectangle r{};
         if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) {
           gdk_window_get_frame_extents(gw, &r);
         } else {
           // Without a GdkWindow there is no frame to measure, so the outer size falls back to the
           // value `inner_size` reports.
           gtk_window_get_size(w.window, &r.width, &r.height);
         }
         return size(r.width, r.height);
       })},
      {"shell:window.cursor_position",
       [](Ctx&) -> Result<Json> {
         // Takes no `label`: the position is in the display's coordinates, whichever window asks.
         // Without a pointer device the answer is (0, 0).
         GdkDisplay* d = gdk_display_get_default();
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
         int x = 0, y = 0;
         if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
         return point(x, y);
       }},
      {"shell:window.current_monitor", window_query([](NativeWindow& w) {
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
         GdkDisplay* d = gdk_display_get_default();
         // An unrealized window is on no monitor yet, so the primary one is reported.
         return monitor_json(gw ? gdk_display_get_monitor_at_window(d, gw) : primary_monitor(d));
       })},
      {"shell:window.primary_monitor",
       [](Ctx&) -> Result<Json> {
         return Json(monitor_json(primary_monitor(gdk_display_get_default())));
       }},
      {"shell:window.available_monitors",
       [](Ctx&) -> Result<Json> {
         GdkDisplay* d = gdk_display_get_default();
         Json out = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
           out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         }
         return out;
       }},
      {"shell:window.monitor_from_point",
       [](Ctx& c) -> Result<Json> {
         auto px = c.arg(number("x"));
         if (!px) return err(px.error());
         auto py = c.arg(number("y"));
         if (!py) return err(py.error());
         // No monitor is that far away (and the conversion to int must stay in range).
         constexpr double kFar = 1e9;
         // The limit of 1e9 lies below the largest 32-bit int, 2147483647; converting a double
         // outside int's range is undefined behaviour.
         if (std::fabs(*px) > kFar || std::fabs(*py) > kFar) return Json(nullptr);
         // Floor, not truncation: -0.5 becomes -1 and falls on a monitor left of the origin, where
         // truncation would give 0.
         const int x = static_cast<int>(std::floor(*px));
         const int y = static_cast<int>(std::floor(*py));
         GdkDisplay* d = gdk_display_get_default();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
           GdkRectangle r{};
           gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
           // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 covers 0
           // to 1919, and 1920 belongs to its neighbour. Where monitors overlap, the first in
           // display order wins.
           if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
             return monitor_json(gdk_display_get_monitor(d, i));
           }
         }
         // A point in no monitor is a successful null reply, not an error.
         return Json(nullptr);
       }},
      {"shell:window.is_always_on_top", window_query([](NativeWindow& w) {
         // The configured value suffices alone, so a window configured on top answers true even if
         // its GDK state lacks the flag.
         return state_has(w, GDK_WINDOW_STATE_ABOVE) || w.config.always_on_top;
       })},
      {"shell:window.is_closable",
       window_query([](NativeWindow& w) { return gtk_window_get_deletable(w.window) != FALSE; })},
      {"shell:window.is_decorated",
       window_query([](NativeWindow& w) { return gtk_window_get_decorated(w.window) != FALSE; })},
      {"shell:window.is_enabled", window_query([](NativeWindow& w) {
         // gboolean is an int; comparing with FALSE makes the reply true or false instead of 1 or
         // 0. The other queries compare for the same reason.
         return gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE;
       })},
      {"shell:window.is_focused",
       window_query([](NativeWindow& w) { return gtk_window_is_active(w.window) != FALSE; })},
      {"shell:window.is_fullscreen", window_query([](NativeWindow& w) { return w.fullscreen; })},
      {"shell:window.is_maximizable", window_query([](NativeWindow& w) {
         return w.config.maximizable && gtk_window_get_resizable(w.window);
       })},
      {"shell:window.is_maximized",
       window_query([](NativeWindow& w) { return gtk_window_is_maximized(w.window) != FALSE; })},
      {"shell:window.is_minimizable",
       window_query([](NativeWindow& w) { return w.config.minimizable; })},
      {"shell:window.is_minimized",
       window_query([](NativeWindow& w) { return state_has(w, GDK_WINDOW_STATE_ICONIFIED); })},
      {"shell:window.is_resizable",
       window_query([](NativeWindow& w) { return gtk_window_get_resizable(w.window) != FALSE; })},
      {"shell:window.is_visible", window_query([](NativeWindow& w) {
         // This is the widget's own shown flag, so a minimized or covered window still counts as
         // visible.
         return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
       })},
      {"shell:window.toggle_maximize", window_query([](NativeWindow& w) {
         // Both calls are requests to the window manager, so the reply is null rather than a new
         // state; `is_maximized` asked straight afterwards may still give the old one.
         if (gtk_window_is_maximized(w.window)) {
           gtk_window_unmaximize(w.window);
         } else {
           gtk_window_maximize(w.window);
         }
         return Json(nullptr);
       })},
      // webview
      {"shell:webview.position", window_query([](NativeWindow& w) {
         // Maps the web view's top-left corner into the window's coordinates, so widgets laid out
         // above it show up in y.
         int x = 0, y = 0;
         gtk_widget_translate_coordinates(GTK_WIDGET(w.webview), GTK_WIDGET(w.window), 0, 0, &x,
                                          &y);
         return point(x, y);
       })},
      {"shell:webview.size", window_query([](NativeWindow& w) {
         GtkAllocation a{};
         gtk_widget_get_allocation(GTK_WIDGET(w.webview), &a);
         return size(a.width, a.height);
       })},
      {"shell:webview.clear_browsing_data", window_query([](NativeWindow& w) {
         // Runs on in the background; the page's own storage is gone once it completes.
         webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(w.webview),
                                           WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
         // Sent when the clearing has merely started. No callback is passed, so the page is not
         // told of its end or of a failure.
         return Json(nullptr);
       })},
      {"shell:webview.toggle_devtools",
       [](Ctx& c) -> Result<Json> {
         // Written without `window_query` because the disabled case below must return an error.
         auto t = target(c);
         if (!t) return err(t.error());
         NativeWindow& w = **t;
         if (!webkit_settings_get_enable_developer_extras(
                 webkit_web_view_get_settings(w.webview))) {
           return err("the developer tools are disabled for web view `" + w.label + "`");
         }
         return Json(toggle_inspector(w));
       }},
  };
  return t;
}

}  // namespace

// Looks the command up by its full name and runs its handler before returning. An unknown name
// gives nullopt, which is distinct from a failure reply: it lets the router answer that the
// command is not supported.
std::optional<Reply> run_native_builtin(GtkApp& app, NativeWindow& caller, const InvokeCall& call) {
  const auto it = table().find(call.command);
  if (it == table().end()) return std::nullopt;
  Ctx ctx{app, caller, call};
  auto result = it->second(ctx);
  if (!result) return Reply::failure(result.error());
  return Reply::success(std::move(*result));
}

}  // namespace norvo::shell::gtk
