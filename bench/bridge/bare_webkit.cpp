// Bare WebKitGTK reference: reply-capable message handlers, no gate, no dispatcher, no envelope.

#include "bare_webkit.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace norvo::bench {
namespace {

// The answer is made in the JavaScript context the message came from. The local reference is
// dropped once the reply has been given the value.
void reply_string(JSCValue* value, WebKitScriptMessageReply* reply, const char* text) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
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
      // Code points 128 to 255 take two UTF-8 bytes: the lead holds the top two bits, the next
      // byte the low six. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9. A code point above 255
      // would not survive this, so the page must post only byte-valued characters.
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
  // send may take only part of the buffer, so the loop goes on from `sent`. An empty job sends
  // nothing and succeeds if the connection did.
  for (std::size_t sent = 0; ok && sent < bytes.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  // Closing also marks the end of the job, since the benchmark's printer reads each connection
  // until end of stream.
  close(fd);
  return ok;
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

// The signal handlers get a raw pointer to this object, so it has to stay at one address while the
// page can still post messages.
struct BarePage::State {
  std::uint16_t port = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<double> answer;  // set by the page's "done" message

  // Answers without reading the message, so ping and payload blocks share the same native work.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer) {
    reply_string(value, reply, "pong");
    return TRUE;
  }

  // The job is written before the reply goes out, so the page's timing includes connecting,
  // sending and closing.
  static gboolean on_print(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<State*>(data);
    GBytes* text = jsc_value_to_string_as_bytes(value);  // the job holds NUL bytes
    const bool ok = write_job(state->port, latin1_bytes(text));
    g_bytes_unref(text);
    reply_string(value, reply, ok ? "printed" : "failed");
    return TRUE;
  }

  static void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    static_cast<State*>(data)->answer =
        jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
  }

  // Runs the main loop until the page answers (or 60 s pass).
  double wait_answer() {
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!answer && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    const double ms = answer.value_or(-1);
    // Cleared so that the next wait cannot return this block's time at once.
    answer.reset();
    return ms;
  }

  void run(const std::string& script) {
    // No completion callback is given: results come back through the `done` handler. The script
    // must run in the same world that holds `job` and `runBlock`.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, world, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  // Null means the page's own world. The pointer is kept and used by every later run, so the
  // caller's string must outlive the page.
  const char* world = nullptr;
};

std::string page_constants(const std::string& payload_json, const std::string& job) {
  return "var payload = " + payload_json + "; var job = " + js_string(job) + ";";
}

BarePage::BarePage(const std::string& payload_json, std::uint16_t port, const char* world)
    : state_(std::make_unique<State>()) {
  state_->port = port;
  state_->world = world;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Signals are connected before their handlers are registered, so no message can arrive unheard.
  g_signal_connect(content, "script-message-with-reply-received::bare",
                   G_CALLBACK(State::on_message), state_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", world);
  g_signal_connect(content, "script-message-with-reply-received::print",
                   G_CALLBACK(State::on_print), state_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "print", world);
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(State::on_done),
                   state_.get());
  if (world) {
    webkit_user_content_manager_register_script_message_handler_in_world(content, "done", world);
  } else {
    webkit_user_content_manager_register_script_message_handler(content, "done");
  }
  state_->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // The view holds its own reference to the manager, which keeps `content` valid for the
  // add_script call below.
  g_object_unref(content);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(state_->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  state_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(state_->window), GTK_WIDGET(state_->view));
  gtk_widget_show_all(state_->window);
  // Each call is awaited before the next, so one message is in flight at a time. A failed print
  // rejects the block, which reports -1. The load listener posts 0, the non-negative answer the
  // constructor waits for.
  const std::string script =
      page_constants(payload_json, "") +
      "var h = window.webkit.messageHandlers.bare, pr = window.webkit.messageHandlers.print;"
      "var done = window.webkit.messageHandlers.done;"
      "async function block(kind, n) {"
      "  var i, t0 = performance.now();"
      "  if (kind === 'ping') {"
      "    for (i = 0; i < n; i++) await h.postMessage('ping');"
      "  } else if (kind === 'payload') {"
      "    for (i = 0; i < n; i++) await h.postMessage(JSON.stringify(payload));"
      "  } else {"
      "    for (i = 0; i < n; i++) {"
      "      if (await pr.postMessage(job) !== 'printed') throw new Error('print failed');"
      "    }"
      "  }"
      "  return performance.now() - t0;"
      "}"
      "function runBlock(kind, n) {"
      "  block(kind, n).then(function (ms) { done.postMessage(ms); },"
      "                      function () { done.postMessage(-1); });"
      "}"
      "window.addEventListener('load', function () { done.postMessage(0); });";
  // An inline script would run in the page's world, where these handlers are not registered.
  // Injecting at document start puts the load listener in place before the event fires.
  if (world) {
    WebKitUserScript* user_script = webkit_user_script_new_for_world(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  const std::string page =
      world ? "<!doctype html>" : "<!doctype html><script>" + script + "</script>";
  webkit_web_view_load_html(state_->view, page.c_str(), "http://localhost/");
  // A null view is the mark of a failed load that ready() tests; the window still owns the widget
  // until the destructor.
  if (state_->wait_answer() < 0) state_->view = nullptr;
}

BarePage::~BarePage() {
  if (state_->window) gtk_widget_destroy(state_->window);
}

bool BarePage::ready() const {
  return state_->view != nullptr;
}

void BarePage::set_job(const std::string& job) {
  // Replaces the global `job` and returns without waiting, as this script posts no `done` message.
  if (ready()) state_->run("job = " + js_string(job) + ";");
}

double BarePage::run_block(const std::string& kind, int calls) {
  if (!ready()) return -1;
  // `kind` goes between quotes unescaped, so it must be a plain word. runBlock returns at once and
  // its promise posts the time later, which wait_answer picks up.
  state_->run("runBlock('" + kind + "', " + std::to_string(calls) + ");");
  return state_->wait_answer();
}

}  // namespace norvo::bench
