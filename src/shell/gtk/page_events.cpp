#include "shell/gtk/page_events.hpp"

#include "shell/gtk/gobject.hpp"

#include <memory>
#include <utility>

#include "lib/step_log.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {
namespace {

constexpr const char* kStateKey = "norvo-page-events";

// Lives as long as the web view (object data); posted work holds it weakly.
struct PageEvents : std::enable_shared_from_this<PageEvents> {
  GtkApp* app = nullptr;  // outlives every window
  WebKitWebView* view = nullptr;
  PageEventHandler handler;
  guint timer = 0;
  // On the view and on the network monitor, which outlives it; they point to this state.
  SignalConnections signals;
  bool load_failed = false;       // the current load failed: its "finished" is no page
  bool committed = false;         // the current load got a response and replaced the document
  bool engine_page_next = false;  // WebKit answers the failure with an error page of its own
  bool engine_page = false;       // the current load is that error page: not the POS page

  ~PageEvents() {
    if (timer) g_source_remove(timer);
  }

  void cancel_timer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }

  void apply(const PageDirective& d) {
    if (d.cancel_retry || d.retry_after) cancel_timer();
    // The window is gone when its view is being disposed: nothing is loaded then.
    if (const auto window =
            NativeWindowRef::from(g_object_get_data(G_OBJECT(view), kNativeWindowKey))) {
      if (d.show_html) {
        program_show_html(*window, *d.show_html);
      } else if (d.load_url) {
        program_load(*window, *d.load_url);
      } else if (d.reload) {
        program_reload(*window);
      }
    }
    if (d.retry_after) {
      auto weak = new std::weak_ptr<PageEvents>(weak_from_this());
      timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(d.retry_after->count()),
          [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<PageEvents>*>(data)->lock()) {
              self->timer = 0;
              self->report(PageEvent{.kind = PageEventKind::retry_due});
            }
            return G_SOURCE_REMOVE;
          },
          weak, [](gpointer data) { delete static_cast<std::weak_ptr<PageEvents>*>(data); });
    }
  }

  // Directives run after the signal that caused them has returned to WebKit. Returns true when
  // the handler asked for something.
  bool report(const PageEvent& event) {
    PageDirective directive;
    app->guarded([&] { directive = handler(event); });
    if (directive.empty()) return false;
    post_to_main([weak = weak_from_this(), directive = std::move(directive)] {
      if (auto self = weak.lock()) self->apply(directive);
    });
    return true;
  }
};

void on_load_changed(PageEvents* s, WebKitWebView* view, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    s->load_failed = s->committed = false;
    s->engine_page = std::exchange(s->engine_page_next, false);
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    s->committed = true;
    if (!s->load_failed && !s->engine_page) {
      const gchar* uri = webkit_web_view_get_uri(view);
      s->report(PageEvent{.kind = PageEventKind::committed, .url = uri ? uri : ""});
    }
  }
  // A load that finishes without a committed document showed nothing new: no page came.
  if (event != WEBKIT_LOAD_FINISHED || s->load_failed || !s->committed || s->engine_page) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  s->report(PageEvent{.kind = PageEventKind::loaded, .url = uri ? uri : ""});
}

gboolean on_load_failed(PageEvents* s, const gchar* uri, const GError* error) {
  s->load_failed = true;  // whoever handles it, this load gave no page
  const std::string detail = error && error->message ? error->message : "unknown error";
  // The policy decides on every failure: while the window is retrying, a try that met an answer
  // it could not show is a failed try like any other.
  if (s->report(PageEvent{.kind = PageEventKind::load_failed,
                          .url = uri ? uri : "",
                          .failure = classify_load_error(error),
                          .detail = detail})) {
    return TRUE;
  }
  if (error && compat::engine_shows_error_page(error)) {
    s->engine_page_next = true;
    log_step(std::string("main window: loading ") + (uri ? uri : "") + " failed (" + detail +
             "); the web engine's error page shown");
  }
  return FALSE;
}

std::string tls_flags_text(GTlsCertificateFlags flags) {
  static constexpr std::pair<GTlsCertificateFlags, const char*> kNames[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "wrong host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "insecure"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "invalid"},
  };
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if (flags & flag) text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return "certificate not accepted: " + (text.empty() ? std::string("invalid") : text);
}

gboolean on_tls_errors(PageEvents* s, const gchar* uri, GTlsCertificateFlags flags) {
  // Never allowed: no exception is ever added for the certificate.
  s->load_failed = true;
  s->report(PageEvent{.kind = PageEventKind::load_failed,
                      .url = uri ? uri : "",
                      .failure = LoadFailure::certificate,
                      .detail = tls_flags_text(flags)});
  return TRUE;
}

void on_process_terminated(PageEvents* s, WebKitWebProcessTerminationReason reason) {
  ProcessEnd end = ProcessEnd::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = ProcessEnd::memory_limit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = ProcessEnd::terminated;
  s->report(PageEvent{.kind = PageEventKind::process_ended, .process_end = end});
}

bool is_reload_key(const GdkEventKey* event) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool f5 = event->keyval == GDK_KEY_F5 && mods == 0;
  const bool ctrl_r =
      (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
  return f5 || ctrl_r;
}

// Connected after WebKit's own handler, so it sees only the keys the page left alone: WebKit
// stops every key on its first pass, and sends it again when the page did not handle it
// (no preventDefault).
gboolean on_unhandled_key(PageEvents* s, const GdkEventKey* event) {
  if (!is_reload_key(event)) return FALSE;
  s->report(PageEvent{.kind = PageEventKind::reload_requested});
  return TRUE;
}

}  // namespace

LoadFailure classify_load_error(const GError* error) {
  if (!error) return LoadFailure::other;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return LoadFailure::superseded;
    if (error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
        error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) {
      return LoadFailure::not_shown;
    }
    return LoadFailure::other;
  }
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return LoadFailure::not_shown;
  }
  if (error->domain == G_RESOLVER_ERROR) return LoadFailure::host_not_found;
  if (error->domain == G_TLS_ERROR) {
    return error->code == G_TLS_ERROR_BAD_CERTIFICATE ? LoadFailure::certificate : LoadFailure::tls;
  }
  // A connection the network layer cancelled (seen when a host's certificate was refused
  // before) is a failure like any other; loads the page or the user cancel are WebKit's own.
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadFailure::connection_refused;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return LoadFailure::host_not_found;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailure::network_unreachable;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailure::timed_out;
      default:
        return LoadFailure::other;
    }
  }
  // Any other transport failure (the HTTP library's own errors) still means no page.
  return LoadFailure::other;
}

void attach_page_events(NativeWindow& window, PageEventHandler handler) {
  auto state = std::make_shared<PageEvents>();
  state->app = window.app;
  state->view = window.webview;
  state->handler = std::move(handler);
  // The web view owns the state, and the state its connections: the view's handlers go with the
  // view (before its data), the network monitor's with the state.
  g_object_set_data_full(G_OBJECT(window.webview), kStateKey,
                         new std::shared_ptr<PageEvents>(state),
                         [](gpointer p) { delete static_cast<std::shared_ptr<PageEvents>*>(p); });
  auto* s = state.get();
  auto& signals = state->signals;
  signals.push_back(connect<void(WebKitWebView*, WebKitLoadEvent)>(
      window.webview, "load-changed",
      [s](WebKitWebView* view, WebKitLoadEvent event) { on_load_changed(s, view, event); }));
  signals.push_back(connect<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
      window.webview, "load-failed",
      [s](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error) {
        return on_load_failed(s, uri, error);
      }));
  signals.push_back(
      connect<gboolean(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags)>(
          window.webview, "load-failed-with-tls-errors",
          [s](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags) {
            return on_tls_errors(s, uri, flags);
          }));
  signals.push_back(connect<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
      window.webview, "web-process-terminated",
      [s](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
        on_process_terminated(s, reason);
      }));
  signals.push_back(connect<gboolean(GtkWidget*, GdkEventKey*)>(
      window.webview, "key-press-event",
      [s](GtkWidget*, GdkEventKey* event) { return on_unhandled_key(s, event); }, When::after));
  signals.push_back(connect<void(GNetworkMonitor*, gboolean)>(
      g_network_monitor_get_default(), "network-changed",
      [weak = std::weak_ptr<PageEvents>(state)](GNetworkMonitor*, gboolean available) {
        if (!available) return;
        if (auto self = weak.lock())
          self->report(PageEvent{.kind = PageEventKind::network_available});
      }));
}

}  // namespace norvo::shell::gtk
