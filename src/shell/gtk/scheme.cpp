// Custom URI schemes on the default web context: every request is answered exactly once.

#include <iostream>

#include "shell/gtk/application.hpp"
#include "shell/gtk/compat.hpp"

namespace norvo::shell::gtk {
namespace {

struct SchemeEntry {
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
    if (auto* w = static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), kNativeWindowKey))) {
      req.webview_label = w->label;
    }
  }
  SchemeResponse response;
  try {
    response = entry->handler(req);
  } catch (const std::exception& e) {
    std::cerr << "norvo shell: handler of scheme " << entry->name << " failed: " << e.what()
              << std::endl;
    response = SchemeResponse{500, {{"Content-Type", "text/plain"}}, "internal error"};
  }
  compat::finish_scheme_request(request, response.status, response.headers, response.body);
}

void free_entry(gpointer data) {
  delete static_cast<SchemeEntry*>(data);
}

}  // namespace

void register_schemes(GtkApp&, const Builder& builder) {
  WebKitWebContext* context = webkit_web_context_get_default();
  for (const auto& scheme : builder.schemes()) {
    webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), on_scheme_request,
                                           new SchemeEntry{scheme.name, scheme.handler},
                                           free_entry);
  }
}

}  // namespace norvo::shell::gtk
