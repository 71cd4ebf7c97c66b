// GTK windows with one web view each: creation from settings and their signal handlers.

#include <cmath>

#include "lib/step_log.hpp"

#include "shell/gtk/application.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/inspector.hpp"
#include "shell/gtk/page_events.hpp"
#include "shell/gtk/signal.hpp"
#include "shell/gtk/trace.hpp"

namespace norvo::shell::gtk {
namespace {

constexpr const char* kHandlerName = "norvo";
// The shell's own script world: the message handler and the bridge's transport half live there
// alone, out of reach of the page's scripts and of every frame.
constexpr const char* kBridgeWorld = "norvo-bridge";
// Where the transport half, in the top frame alone, reports the top frame's navigations that the
// top document (or one of its origin) starts.
constexpr const char* kNavigationHandlerName = "norvo-navigation";

gboolean on_decide_policy(NativeWindow* w, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The top frame's navigation is judged here, the last moment before it replaces the page:
    // only now is it known to be the top's, and WebKit waits for this answer.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !w->app->top_navigation_started(
            *w,
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return refuse_response(response) ? TRUE : FALSE;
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
  // Whether this navigation is the top frame's is known only when its first request starts; a
  // redirect continues a navigation already remembered.
  if (uri && w->top_navigation_hook && !webkit_navigation_action_is_redirect(action)) {
    if (w->recent_navigations.size() >= kRecentNavigations) w->recent_navigations.pop_front();
    TopNavigation navigation;
    navigation.url = uri;
    navigation.initiator_url = compat::navigation_initiator(action);
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    w->recent_navigations.push_back(std::move(navigation));
  }
  w->app->navigation_attempt(*w, uri, decision);
  return TRUE;
}

void send_fullscreen(GtkWindow* window, bool fullscreen) {
  if (fullscreen) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
}

// Runs after GDK's own after-paint handler, which commits the surface and so applies the ack of
// any configure received before it.
void recheck_fullscreen(NativeWindow* w) {
  if (!w->fullscreen_recheck) return;
  w->fullscreen_recheck = false;
  if (w->fullscreen_wanted && *w->fullscreen_wanted != w->fullscreen) {
    send_fullscreen(w->window, *w->fullscreen_wanted);
  }
}

// The handlers of one window. Each connection is the window's own (NativeWindow::signals): it
// goes with the window, so the window they point to outlives them.
void connect_window_signals(NativeWindow* w) {
  auto& signals = w->signals;
  signals.push_back(
      connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
          w->webview, "decide-policy",
          [w](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
            return on_decide_policy(w, decision, type);
          }));
  signals.push_back(connect<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
      w->webview, "create", [w](WebKitWebView*, WebKitNavigationAction* action) -> GtkWidget* {
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        w->app->navigation_attempt(*w, uri, nullptr);
        return nullptr;  // window.open never opens a window
      }));
  signals.push_back(connect<void(WebKitWebView*, WebKitLoadEvent)>(
      w->webview, "load-changed", [w](WebKitWebView* view, WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) w->top_chain.reset();  // its first request comes next
        if (event == WEBKIT_LOAD_REDIRECTED) {
          w->app->top_navigation_redirected(*w, webkit_web_view_get_uri(view));
        }
        // The view's URI moves to a navigation's target before it commits; the page is this one.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const gchar* uri = webkit_web_view_get_uri(view);
        w->committed_url = uri ? uri : "";
        // What the page that is gone said it would start can no longer vouch for anything.
        w->page_navigations.clear();
      }));
  signals.push_back(compat::on_top_document_request(
      w->webview, [w](const char* url) { w->app->top_navigation_began(*w, url); }));
  attach_inspector(*w);
  signals.push_back(connect<gboolean(GtkWidget*, GdkEventWindowState*)>(
      w->window, "window-state-event", [w](GtkWidget*, GdkEventWindowState* event) -> gboolean {
        w->state = event->new_window_state;
        w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
      }));
  // The frame clock exists once the window is realized.
  signals.push_back(connect<void(GtkWidget*)>(w->window, "realize", [w](GtkWidget* widget) {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(widget));
    w->signals.push_back(connect<void(GdkFrameClock*)>(
        clock, "after-paint", [w](GdkFrameClock*) { recheck_fullscreen(w); }));
  }));
  // Runs before GTK destroys the window's children; the window, and with it every connection
  // above, is gone when it returns.
  signals.push_back(connect<void(GtkWidget*)>(w->window, "destroy",
                                              [w](GtkWidget*) { w->app->window_destroyed(*w); }));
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
                                                          const BridgeScripts& bridge) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  w.signals.push_back(compat::register_reply_handler(
      content.get(), kHandlerName,
      [window = &w](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) {
        window->app->script_message(*window, value, reply);
        return TRUE;
      },
      kBridgeWorld));
  // Reply-capable like the bridge's handler: the plain signal of this API version carries the
  // deprecated result type.
  w.signals.push_back(compat::register_reply_handler(
      content.get(), kNavigationHandlerName,
      [window = &w](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) {
        if (jsc_value_is_string(value)) {
          GCharPtr url(jsc_value_to_string(value));
          window->app->page_navigation_reported(*window, url.get());
        }
        GObjectPtr<JSCValue> nothing(jsc_value_new_undefined(jsc_value_get_context(value)));
        webkit_script_message_reply_return_value(reply, nothing.get());
        return TRUE;
      },
      kBridgeWorld));
  // Top frame only, at document start: no frame gets either half of the bridge.
  const auto add = [&](const std::string& text, const char* world) {
    constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto kWhen = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    // The page's world has no name: webkit_user_script_new_for_world refuses a null one.
    UserScriptPtr script(
        world ? webkit_user_script_new_for_world(text.c_str(), kFrames, kWhen, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(text.c_str(), kFrames, kWhen, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  add(bridge.transport, kBridgeWorld);
  add(bridge.page, nullptr);
  for (const auto& s : settings.init_scripts) add(s, nullptr);
  return content;
}

}  // namespace

void request_fullscreen(NativeWindow& window, bool fullscreen) {
  window.fullscreen_wanted = fullscreen;
  window.fullscreen_recheck = true;
  send_fullscreen(window.window, fullscreen);
}

Result<std::shared_ptr<NativeWindow>> create_native_window(GtkApp& app,
                                                           const WindowSettings& settings,
                                                           const BridgeScripts& bridge) {
  const WindowConfig& c = settings.window;
  if (!compat::is_loadable_uri(c.url)) {
    return err("invalid URL for window `" + c.label + "`: " + c.url);
  }
  auto w = std::make_shared<NativeWindow>();
  w->app = &app;
  w->label = c.label;
  w->config = c;
  w->navigation_hook = settings.navigation_hook;
  w->top_navigation_hook = settings.top_navigation_hook;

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
  const auto content = make_content_manager(*w, settings, bridge);
  w->content = content.get();
  w->webview = compat::new_web_view(w->content);
  g_object_set_data(G_OBJECT(w->webview), kNativeWindowKey, w.get());

  WebKitSettings* ws = webkit_web_view_get_settings(w->webview);
  compat::disable_gpu(ws);
  // The transport half learns from them which top navigations the page itself starts.
  if (settings.top_navigation_hook && !compat::enable_navigation_events(ws)) {
    log_step("window " + c.label +
             ": the web engine has no navigation events; top navigations "
             "are judged by their Referer alone");
  }
  if (c.user_agent) webkit_settings_set_user_agent(ws, c.user_agent->c_str());
  webkit_settings_set_enable_developer_extras(ws, c.devtools);
  // Every window.open reaches `create`, where it is logged through the hook and refused.
  compat::route_window_open_to_create(ws);

  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->webview), TRUE, TRUE, 0);
  connect_window_signals(w.get());
  if (settings.page_events) attach_page_events(*w, settings.page_events);

  trace_load_events(w->webview, c.label);
  program_load(*w, c.url);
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
