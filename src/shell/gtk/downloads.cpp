// A POS client never downloads: every download is cancelled and every response the view cannot
// show is ignored, each with one step-log line.

#include "shell/gtk/downloads.hpp"

#include <string>

#include "lib/step_log.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {
namespace {

std::string uri_of(WebKitURIResponse* response) {
  const gchar* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  return uri ? uri : "";
}

void on_download_started(WebKitWebContext*, WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  log_step(std::string("download refused: ") + (uri ? uri : ""));
  compat::cancel_download(download);
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!disposition) return false;
  std::string value(disposition);
  const auto end = value.find(';');
  value = value.substr(0, end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  return g_ascii_strcasecmp(value.c_str(), "attachment") == 0;
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  // As long as the context lives, which is the whole run.
  connect<void(WebKitWebContext*, WebKitDownload*)>(context, "download-started",
                                                    on_download_started)
      .detach();
}

bool refuse_response(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  if (response && is_attachment(response)) {
    log_step("response refused (attachment): " + uri_of(response));
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) {
    const gchar* type = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    log_step(std::string("response refused (cannot show ") + (type && *type ? type : "unknown") +
             "): " + uri_of(response));
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  return false;
}

}  // namespace norvo::shell::gtk
