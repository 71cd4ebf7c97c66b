#pragma once
// Keeps the main window on a working POS page: an offline page of our own while the server
// cannot be reached, retries with a growing delay, and a reload when the web process ends.
// Tries only ever go to the POS origin: an address outside it is never loaded again by us.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_events.hpp"

namespace norvo::windows {

struct RecoveryOptions {
  /// Delay before try N+1 after N failures in a row; the last one repeats.
  std::vector<std::chrono::milliseconds> retry_delays = {
      std::chrono::seconds(3),  std::chrono::seconds(5),  std::chrono::seconds(10),
      std::chrono::seconds(20), std::chrono::seconds(40), std::chrono::seconds(60)};
  /// A web process that ends again within this time of its last end "keeps ending".
  std::chrono::milliseconds crash_window = std::chrono::seconds(60);
  /// Tries of a POS-origin address that failed, after its first failure; then the POS home.
  int retries_per_address = 3;
  /// A load of ours (a try, a reload after the web process ended) that has no answer within this
  /// time is a failed try: the offline page comes back with its next try.
  std::chrono::milliseconds try_time_limit = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

/// What the offline page says.
struct OfflineNotice {
  std::string what;      // what happened, Spanish without accents
  std::string address;   // the address that failed
  std::string next_try;  // local time of the next try, "HH:MM:SS"
  int tries = 0;         // failed tries in a row
};

/// The offline page: self-contained HTML with no script, a content security policy that allows
/// none, and a "Reintentar" link to the address (a plain navigation, checked like any other).
std::string offline_page(const OfflineNotice& notice);

/// The Spanish sentence the offline page shows for a load failure.
std::string describe_failure(shell::LoadFailure failure);

/// True when `url` has the origin of `home` (scheme, host and port); false when either has no
/// origin (about:blank, a text that does not parse).
bool same_origin(std::string_view url, std::string_view home);

/// Where the next try goes after `failed` failed for the `failures_there`-th time in a row:
/// `failed` itself while it has the POS origin (that of `home`) and failed at most
/// `retries_per_address` + 1 times, otherwise `home`. Never an address outside the POS origin.
std::string next_try_address(std::string_view failed, int failures_there, std::string_view home,
                             int retries_per_address);

/// The state of the main window's page. Every event gives the directive the window carries out;
/// each failure and each recovery writes one step-log line.
class PageRecovery {
 public:
  PageRecovery(std::string home_url, RecoveryOptions options = {});

  shell::PageDirective handle(const shell::PageEvent& event);

  /// True while our offline page stands in for the POS page.
  bool offline() const { return offline_; }

 private:
  shell::PageDirective offline_directive(std::string what, std::chrono::milliseconds delay);
  std::chrono::milliseconds delay_for(int step) const;
  // Asks the window to load `url` as a try of ours, with its time limit.
  void load(shell::PageDirective& d, std::string url);
  // The address to load again in place of the current page: itself when it has the POS origin.
  std::string reload_address() const;

  std::string home_;
  std::string page_;    // the last page that loaded
  std::string target_;  // the address of the next try
  RecoveryOptions options_;
  bool offline_ = false;
  bool reloading_after_end_ = false;
  // True from our own load (the first of the run, a try, a reload after the web process ended,
  // the offline page) until a document of an address replaces the window's: until then a load
  // that shows nothing leaves the window with nothing, or with a promise of ours to keep.
  bool trying_ = true;
  bool try_pending_ = false;  // a load of ours has had no answer yet; the timer is its limit
  int failures_ = 0;          // failed loads in a row since the last good one
  std::string failed_;        // the address of the last failure
  int failures_there_ = 0;    // failures of `failed_` in a row
  int ends_in_a_row_ = 0;     // web-process ends, each within crash_window of the one before
  std::optional<std::chrono::steady_clock::time_point> last_end_;
};

/// The main window's page-event handler around one PageRecovery.
shell::PageEventHandler make_page_recovery(std::string home_url, RecoveryOptions options = {});

}  // namespace norvo::windows
