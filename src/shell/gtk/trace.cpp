/*
 * Writes timestamped lines to standard error when an environment variable asks for it; the load
 * tracer listens to a web view's load signal and passes two of its stages to the same line writer.
 */
#include "shell/gtk/trace.hpp"

#include <chrono>
#include <cstdio>

#include "lib/env.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {
namespace {}  // namespace

bool trace_enabled() {
  static const bool enabled = [] {
    const auto value = get_env("NORVO_TRACE");
    // Only an exact "0" or an empty value turns tracing off: "false" or "00" still turns it on.
    return value && !value->empty() && *value != "0";
  }();
  return enabled;
}

void trace_event(const std::string& label, const char* event) {
  if (!trace_enabled()) return;
  // Wall-clock time, so stamps compare across processes but can jump if the system clock is set.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // One fprintf per line: stderr is unbuffered, so lines from threads do not interleave.
  std::fprintf(stderr, "norvo-trace %s %s %lld\n", label.c_str(), event,
               static_cast<long long>(ms));
}

void trace_load_events(WebKitWebView* view, const std::string& label) {
  // When tracing is off, no handler is connected at all.
  if (!trace_enabled()) return;
  // As long as the view lives.
  connect<void(WebKitWebView*, WebKitLoadEvent)>(view, "load-changed",
                                                 [label](WebKitWebView*, WebKitLoadEvent event) {
                                                   if (event == WEBKIT_LOAD_COMMITTED)
                                                     trace_event(label, "load-committed");
                                                   // WebKit also emits this stage after a failed load,
                                                   // so it doesn't prove a page arrived.
                                                   if (event == WEBKIT_LOAD_FINISHED)
                                                     trace_event(label, "load-finished");
                                                 })
      .detach();
}

}  // namespace norvo::shell::gtk
