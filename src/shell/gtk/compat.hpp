#pragma once
// Every WebKitGTK / GTK version difference or quirk the backend depends on, in one place.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk::compat {

/// Finishes a custom-scheme request. The content type must be set through the response as well
/// as in the headers: with the header alone WebKit takes the body as octet-stream.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body);

/// A web view bound to `manager`; WebKit 2.50 still offers the 4.1 constructor for it.
WebKitWebView* new_web_view(WebKitUserContentManager* manager);

/// Turns GPU rendering off: it needs no GPU and cuts the web process from about 295 to 166 MiB.
void disable_gpu(WebKitSettings* settings);

/// With GPU rendering off in every view, no frame takes WebKit's DMA-BUF channel, yet WebKit
/// probes GL for it in the UI process (a GLX context and its driver threads, about 6 MiB). Sets
/// WEBKIT_DISABLE_DMABUF_RENDERER=1 to skip that, unless the user set it (to any value). Must run
/// before the first web context exists; the web processes inherit the variable.
Result<void> skip_dmabuf_renderer();

/// The reply-capable script message signal: TRUE from the handler keeps the reply for later.
using ScriptMessageSignal = gboolean(WebKitUserContentManager*, JSCValue*,
                                     WebKitScriptMessageReply*);

/// Connects the reply-capable script message signal BEFORE registering the handler, which
/// WebKit requires for the reply to be delivered. The handler exists in the script world
/// `world` only: scripts of other worlds (the page's own, every frame's) find no such handler.
[[nodiscard]] SignalConnection register_reply_handler(WebKitUserContentManager* manager,
                                                      const char* name,
                                                      std::function<ScriptMessageSignal> handler,
                                                      const char* world);

/// The URL of the document that asked for a navigation, or empty: WebKit names no initiator, but
/// sets the request's Referer from it before the policy decision, as the document's referrer
/// policy allows (so a starter can withhold it, never name another); the program's loads carry
/// none.
std::string navigation_initiator(WebKitNavigationAction* action);

/// Turns on the engine's navigation events for the view: a `navigate` event in the top document
/// for each navigation of the top frame that the document itself or one of its origin starts,
/// never for one a frame of another origin starts. Off by default in WebKitGTK 2.50 (a feature
/// still in testing there); false when the engine has no such feature.
bool enable_navigation_events(WebKitSettings* settings);

/// Calls `fn` with the first request's URL whenever the top frame starts loading a document
/// (before any redirect). The resource signal is the only one that names that request for
/// navigations a page starts: the view's URI stays on the old page until the new one commits.
[[nodiscard]] SignalConnection on_top_document_request(WebKitWebView* view,
                                                       std::function<void(const char* url)> fn);

/// Whether `url` is a valid address; loading one gives the caller no error, so it is checked first.
bool is_loadable_uri(const std::string& url);

/// Lets every window.open reach the view's `create` signal; WebKit drops those made without a
/// user gesture before the signal otherwise.
void route_window_open_to_create(WebKitSettings* settings);

/// Cancels `download`, and again when it asks for a destination: a cancel in download-started
/// can come too early to stick.
void cancel_download(WebKitDownload* download);

/// Whether WebKit answers this failed load with an error page of its own: it does for every
/// failure but a cancel, a policy change and a load a plugin takes over.
bool engine_shows_error_page(const GError* error);

}  // namespace norvo::shell::gtk::compat
