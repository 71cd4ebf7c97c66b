#pragma once
// What happens to the page of a window (loads, failures, the web process ending) and what the
// window is to do about it. Plain data: the policy lives above the shell, the shell applies it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace norvo::shell {

/// Why a top-level load failed.
enum class LoadFailure {
  connection_refused,
  host_not_found,
  network_unreachable,
  timed_out,
  certificate,  // the server's certificate was not accepted (never bypassed)
  tls,          // the secure connection could not be set up
  other,        // any other network or transport failure
  not_shown,    // an answer came but was not shown (a type the view cannot show, an attachment,
                // refused by policy, an address the engine cannot load)
  superseded,   // another load replaced this one before it finished
};

/// Why the web process of a window ended.
enum class ProcessEnd { crashed, memory_limit, terminated };

enum class PageEventKind {
  committed,          // a top-level document of `url` replaced the previous one
  loaded,             // a top-level document finished loading: `url`
  load_failed,        // a top-level load of `url` failed: `failure`, `detail`
  process_ended,      // the window's web process ended: `process_end`
  network_available,  // the system reports the network (back) up
  retry_due,          // the retry timer of the last directive fired
  reload_requested,   // F5 or Ctrl+R that the page did not cancel
};

struct PageEvent {
  PageEventKind kind = PageEventKind::loaded;
  std::string url{};
  LoadFailure failure = LoadFailure::other;
  ProcessEnd process_end = ProcessEnd::crashed;
  std::string detail{};  // the engine's own words, for the step log
};

/// What the window does next, in this order: cancel or re-arm its one retry timer, then show our
/// own page, or load an address (through the navigation hook), or reload the current document.
struct PageDirective {
  std::optional<std::string> show_html;  // our own document: no origin, no remote content
  std::optional<std::string> load_url;
  bool reload = false;
  bool cancel_retry = false;
  std::optional<std::chrono::milliseconds> retry_after;  // replaces any pending timer

  bool empty() const { return !show_html && !load_url && !reload && !cancel_retry && !retry_after; }
};

/// Called on the main thread for every event of the window's page. A load failure whose directive
/// is empty is left to the web engine (which may show an error page of its own).
using PageEventHandler = std::function<PageDirective(const PageEvent&)>;

}  // namespace norvo::shell
