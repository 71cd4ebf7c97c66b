// GTK windows with one web view each: creation from settings and their signal handlers.

#include <cmath>

#include "shell/gtk/application.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/inspector.hpp"
#include "shell/gtk/page_events.hpp"
#include "shell/gtk/trace.hpp"

namespace norvo::shell::gtk {
namespace {

constexpr const char* kHandlerName = "norvo";

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  w->app->script_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return refuse_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)) ? TRUE : FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No new windows: the hook only sees (and logs) the attempt.
    w->app->navigation_attempt(*w, uri, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  w->app->navigation_attempt(*w, uri, decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  w->app->navigation_attempt(*w, uri, nullptr);
  return nullptr;  // window.open never opens a window
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  w->state = event->new_window_state;
  w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  const auto w = NativeWindowRef::from(data);
  w->app->window_destroyed(*w);
}

void set_icon(GtkWindow* window, const RgbaIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != icon.width * icon.height * 4) {
    return;
  }
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  gtk_window_set_icon(window, pixbuf.get());
}

void apply_geometry(GtkWindow* window, const WindowConfig& c) {
  gtk_window_set_default_size(window, static_cast<int>(std::lround(c.inner_size.width)),
                              static_cast<int>(std::lround(c.inner_size.height)));
  GdkGeometry geometry{};
  int hints = 0;
  if (c.min_inner_size) {
    geometry.min_width = static_cast<int>(std::lround(c.min_inner_size->width));
    geometry.min_height = static_cast<int>(std::lround(c.min_inner_size->height));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_inner_size) {
    geometry.max_width = static_cast<int>(std::lround(c.max_inner_size->width));
    geometry.max_height = static_cast<int>(std::lround(c.max_inner_size->height));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  if (c.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (c.position) {
    gtk_window_move(window, static_cast<int>(std::lround(c.position->x)),
                    static_cast<int>(std::lround(c.position->y)));
  }
}

void apply_flags(GtkWindow* window, const WindowConfig& c) {
  if (!c.title.empty()) gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_deletable(window, c.closable);
  gtk_window_set_accept_focus(window, c.focusable);
  gtk_window_set_focus_on_map(window, c.focus);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  if (c.always_on_top) {
    gtk_window_set_keep_below(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
  } else if (c.always_on_bottom) {
    gtk_window_set_keep_below(window, TRUE);
  }
  if (c.visible_on_all_workspaces) gtk_window_stick(window);
  if (c.maximized) gtk_window_maximize(window);
  if (c.fullscreen) gtk_window_fullscreen(window);
}

GObjectPtr<WebKitUserContentManager> make_content_manager(NativeWindow& w,
                                                          const WindowSettings& settings,
                                                          const std::string& bridge_script) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  compat::register_reply_handler(content.get(), kHandlerName, G_CALLBACK(on_script_message), &w);
  std::vector<const std::string*> scripts{&bridge_script};
  for (const auto& s : settings.init_scripts) scripts.push_back(&s);
  for (const auto* text : scripts) {
    UserScriptPtr script(webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  return content;
}

}  // namespace

Result<std::shared_ptr<NativeWindow>> create_native_window(GtkApp& app,
                                                           const WindowSettings& settings,
                                                           const std::string& bridge_script) {
  const WindowConfig& c = settings.window;
  if (!compat::is_loadable_uri(c.url)) {
    return err("invalid URL for window `" + c.label + "`: " + c.url);
  }
  auto w = std::make_shared<NativeWindow>();
  w->app = &app;
  w->label = c.label;
  w->config = c;
  w->navigation_hook = settings.navigation_hook;

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  set_icon(w->window, app.config().default_icon);
  apply_geometry(w->window, c);
  apply_flags(w->window, c);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  if (settings.menu) {
    gtk_box_pack_start(GTK_BOX(box), create_menu_bar(app, *settings.menu), FALSE, FALSE, 0);
  }

  // Our reference ends with this scope; the web view holds its own, which w->content borrows.
  const auto content = make_content_manager(*w, settings, bridge_script);
  w->content = content.get();
  w->webview = compat::new_web_view(w->content);
  g_object_set_data(G_OBJECT(w->webview), kNativeWindowKey, w.get());

  WebKitSettings* ws = webkit_web_view_get_settings(w->webview);
  compat::disable_gpu(ws);
  if (c.user_agent) webkit_settings_set_user_agent(ws, c.user_agent->c_str());
  webkit_settings_set_enable_developer_extras(ws, c.devtools);
  // Every window.open reaches `create`, where it is logged through the hook and refused.
  compat::route_window_open_to_create(ws);

  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->webview), TRUE, TRUE, 0);
  g_signal_connect(w->webview, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->webview, "create", G_CALLBACK(on_create), w.get());
  attach_inspector(*w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  if (settings.page_events) attach_page_events(*w, settings.page_events);

  trace_load_events(w->webview, c.label);
  webkit_web_view_load_uri(w->webview, c.url.c_str());
  gtk_widget_show_all(box);
  if (c.visible) {
    if (c.focus) {
      gtk_window_present(w->window);
    } else {
      gtk_widget_show(GTK_WIDGET(w->window));
    }
  }
  return w;
}

}  // namespace norvo::shell::gtk
