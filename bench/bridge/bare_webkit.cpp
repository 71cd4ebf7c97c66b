// Bare WebKitGTK reference: reply-capable message handlers, no gate, no dispatcher, no envelope.

#include "bare_webkit.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace norvo::bench {
namespace {

struct State {
  Timings timings;
  std::uint16_t port = 0;
};

double number_member(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  const double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
  g_object_unref(v);
  return d;
}

void reply_string(JSCValue* value, WebKitScriptMessageReply* reply, const char* text) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* state = static_cast<State*>(data);
  if (jsc_value_is_object(value) && !jsc_value_is_string(value)) {
    state->timings.ping = number_member(value, "ping");
    state->timings.payload = number_member(value, "payload");
    state->timings.print = number_member(value, "print");
    gtk_main_quit();
  }
  reply_string(value, reply, "pong");
  return TRUE;
}

// The string's code points (all below 256) back to bytes.
std::vector<unsigned char> latin1_bytes(GBytes* utf8) {
  std::vector<unsigned char> out;
  gsize size = 0;
  const auto* p = static_cast<const unsigned char*>(g_bytes_get_data(utf8, &size));
  for (const auto* end = p + size; p < end;) {
    if (*p < 0x80) {
      out.push_back(*p++);
    } else {
      out.push_back(static_cast<unsigned char>(((p[0] & 0x03) << 6) | (p[1] & 0x3f)));
      p += 2;
    }
  }
  return out;
}

bool write_job(std::uint16_t port, const std::vector<unsigned char>& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (std::size_t sent = 0; ok && sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

gboolean on_print(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer data) {
  auto* state = static_cast<State*>(data);
  GBytes* text = jsc_value_to_string_as_bytes(value);  // the job holds NUL bytes
  const bool ok = write_job(state->port, latin1_bytes(text));
  g_bytes_unref(text);
  reply_string(value, reply, ok ? "printed" : "failed");
  return TRUE;
}

std::string js_string(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
  return out + "\"";
}

}  // namespace

std::string page_constants(const std::string& payload_json, const std::string& job) {
  return "var payload = " + payload_json + "; var job = " + js_string(job) + ";";
}

Timings bare_round_trips(int calls, int prints, const std::string& payload_json,
                         const std::string& job, std::uint16_t port) {
  State state;
  state.port = port;
  if (!gtk_init_check(nullptr, nullptr)) return state.timings;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::print", G_CALLBACK(on_print),
                   &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "print", nullptr);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  const std::string n = std::to_string(calls), p = std::to_string(prints);
  const std::string page =
      "<!doctype html><script>" + page_constants(payload_json, job) +
      "(async function () {"
      "  var h = window.webkit.messageHandlers.bare, pr = window.webkit.messageHandlers.print;"
      "  var out = {}, i, t0;"
      "  for (i = 0; i < 200; i++) await h.postMessage('ping');"
      "  t0 = performance.now();"
      "  for (i = 0; i < " +
      n +
      "; i++) await h.postMessage('ping');"
      "  out.ping = performance.now() - t0;"
      "  for (i = 0; i < 200; i++) await h.postMessage(JSON.stringify(payload));"
      "  t0 = performance.now();"
      "  for (i = 0; i < " +
      n +
      "; i++) await h.postMessage(JSON.stringify(payload));"
      "  out.payload = performance.now() - t0;"
      "  if (" +
      p +
      " > 0) {"
      "    for (i = 0; i < 20; i++) await pr.postMessage(job);"
      "    t0 = performance.now();"
      "    for (i = 0; i < " +
      p +
      "; i++) {"
      "      if (await pr.postMessage(job) !== 'printed') throw new Error('print failed');"
      "    }"
      "    out.print = performance.now() - t0;"
      "  }"
      "  h.postMessage(out);"
      "})().catch(function (e) { window.webkit.messageHandlers.bare.postMessage({}); });"
      "</script>";
  webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
  gtk_main();
  gtk_widget_destroy(window);
  return state.timings;
}

}  // namespace norvo::bench
