#include "shell/gtk/compat.hpp"

#include <libsoup/soup.h>

#include <cctype>
#include <string_view>

#include "lib/env.hpp"
#include "shell/gtk/gobject.hpp"

namespace norvo::shell::gtk::compat {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body) {
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (iequals(name, "Content-Type")) {
      const std::string mime = value.substr(0, value.find(';'));
      webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    }
  }
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebKitWebView* new_web_view(WebKitUserContentManager* manager) {
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
}

void disable_gpu(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

Result<void> skip_dmabuf_renderer() {
  constexpr std::string_view kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (get_env(kVariable)) return ok();
  return set_env(kVariable, "1");
}

SignalConnection register_reply_handler(WebKitUserContentManager* manager, const char* name,
                                        std::function<ScriptMessageSignal> handler,
                                        const char* world) {
  const std::string signal = std::string("script-message-with-reply-received::") + name;
  auto connection = connect<ScriptMessageSignal>(manager, signal.c_str(), std::move(handler));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, world);
  return connection;
}

std::string navigation_initiator(WebKitNavigationAction* action) {
  SoupMessageHeaders* headers =
      webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referer ? referer : "";
}

bool enable_navigation_events(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) != "NavigationAPI") continue;
    webkit_settings_set_feature_enabled(settings, feature, TRUE);
    found = true;
  }
  webkit_feature_list_unref(features);
  return found;
}

SignalConnection on_top_document_request(WebKitWebView* view,
                                         std::function<void(const char* url)> fn) {
  return connect<void(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*)>(
      view, "resource-load-started",
      [fn = std::move(fn)](WebKitWebView* v, WebKitWebResource* resource,
                           WebKitURIRequest* request) {
        // The view's main resource is set to the top frame's document before this signal.
        if (resource != webkit_web_view_get_main_resource(v)) return;
        fn(webkit_uri_request_get_uri(request));
      });
}

bool is_loadable_uri(const std::string& url) {
  return g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr);
}

void route_window_open_to_create(WebKitSettings* settings) {
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
}

void cancel_download(WebKitDownload* download) {
  // As long as the download lives.
  connect<gboolean(WebKitDownload*, gchar*)>(download, "decide-destination",
                                             [](WebKitDownload* d, gchar*) {
                                               webkit_download_cancel(d);
                                               return TRUE;  // handled: no destination is ever set
                                             })
      .detach();
  webkit_download_cancel(download);
}

bool engine_shows_error_page(const GError* error) {
  return !(g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD));
}

}  // namespace norvo::shell::gtk::compat
