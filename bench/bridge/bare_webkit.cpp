// Bare WebKitGTK reference: one reply-capable message handler, no gate, no dispatcher.

#include "bare_webkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace norvo::bench {
namespace {

struct State {
  double ms = -1;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* state = static_cast<State*>(data);
  if (jsc_value_is_number(value)) {
    state->ms = jsc_value_to_double(value);
    gtk_main_quit();
  }
  JSCValue* pong = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, pong);
  g_object_unref(pong);
  return TRUE;
}

}  // namespace

double bare_round_trips_ms(int calls) {
  if (!gtk_init_check(nullptr, nullptr)) return -1;
  State state;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  const std::string page =
      "<!doctype html><script>(async function () {"
      "  var h = window.webkit.messageHandlers.bare;"
      "  for (var i = 0; i < 200; i++) await h.postMessage('ping');"
      "  var t0 = performance.now();"
      "  for (var i = 0; i < " +
      std::to_string(calls) +
      "; i++) await h.postMessage('ping');"
      "  h.postMessage(performance.now() - t0);"
      "})();</script>";
  webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
  gtk_main();
  gtk_widget_destroy(window);
  return state.ms;
}

}  // namespace norvo::bench
