// Custom URI schemes on the default web context: every request is answered exactly once.

#include "shell/gtk/application.hpp"
#include "shell/gtk/compat.hpp"

namespace norvo::shell::gtk {
namespace {

struct SchemeEntry {
  GtkApp* app;
  std::string name;
  SchemeHandler handler;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* entry = static_cast<const SchemeEntry*>(data);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const auto w = NativeWindowRef::from(g_object_get_data(G_OBJECT(view), kNativeWindowKey))) {
      req.webview_label = w->label;
    }
  }
  // A handler that throws ends the application like any other callback; the request is still
  // answered once, so WebKit never waits on it.
  SchemeResponse response{500, {{"Content-Type", "text/plain"}}, "internal error"};
  entry->app->guarded([&] { response = entry->handler(req); });
  compat::finish_scheme_request(request, response.status, response.headers, response.body);
}

void free_entry(gpointer data) {
  delete static_cast<SchemeEntry*>(data);
}

}  // namespace

void register_schemes(GtkApp& app, const Builder& builder) {
  WebKitWebContext* context = webkit_web_context_get_default();
  for (const auto& scheme : builder.schemes()) {
    webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), on_scheme_request,
                                           new SchemeEntry{&app, scheme.name, scheme.handler},
                                           free_entry);
  }
}

}  // namespace norvo::shell::gtk
