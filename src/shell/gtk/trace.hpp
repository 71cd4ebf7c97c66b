#pragma once
// Opt-in start-up timing: with NORVO_TRACE=1 in the environment, each web view's load events are
// written to standard error (never to the step log) as "norvo-trace LABEL EVENT EPOCH_MS".

#include <webkit2/webkit2.h>

#include <string>

namespace norvo::shell::gtk {

/// True when NORVO_TRACE is set to a value other than "" or "0"; read once per process.
bool trace_enabled();

/// Writes one trace line when tracing is on.
void trace_event(const std::string& label, const char* event);

/// Traces the view's load-committed and load-finished events when tracing is on.
void trace_load_events(WebKitWebView* view, const std::string& label);

}  // namespace norvo::shell::gtk
