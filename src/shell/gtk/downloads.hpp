#pragma once
// Download refusal for every web view of the application.

#include <webkit2/webkit2.h>

namespace norvo::shell::gtk {

/// Cancels every download `context` starts, logging one step-log line each.
void refuse_downloads(WebKitWebContext* context);

/// Ignores a response the view cannot show or that asks to be saved (Content-Disposition:
/// attachment), logging one step-log line; true when it decided, false to let WebKit go on.
bool refuse_response(WebKitResponsePolicyDecision* decision);

}  // namespace norvo::shell::gtk
