#pragma once
// How the client ends when the system asks it to: SIGTERM (a session ending, `kill`, a desktop's
// "quit"), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal closed). The one place that
// decides it:
//   1. one step-log line: "ending on SIGTERM (exit status 143)";
//   2. work in flight that watches jobs() is cut short and cleans up (a USB print or status call
//      releases its interface and gives it back to the kernel's printer driver);
//   3. the event loop is asked to end, and the client exits with status 128 + the signal number
//      (143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP), as a shell reports a process that such a
//      signal ended;
//   4. if the client has not ended within the limit (5 s), it logs that and exits at once with
//      the same status.
// Further ending signals while the client ends change nothing. SIGKILL cannot be caught: what it
// leaves behind is repaired by the next run (see the USB transport).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/result.hpp"

namespace norvo {

/// "SIGTERM", "SIGINT", "SIGHUP", other signals as "signal N".
std::string signal_name(int signo);

/// The exit status of a client ended by `signo`: 128 + signo.
int ending_exit_status(int signo);

/// Catches SIGTERM, SIGINT and SIGHUP from now on (in any thread) and calls `on_signal` with each
/// one, in arrival order, on a thread of its own. Once per process: a second call fails. The
/// handler itself only writes to a pipe (async-signal-safe); programs started later get the
/// default actions back through exec.
Result<void> watch_ending_signals(std::function<void(int signo)> on_signal);

class ClientEnding {
 public:
  struct Options {
    /// How long the orderly end may take before the client exits at once.
    std::chrono::milliseconds limit{5000};
    /// Ends the process at once with a status (the default is std::_Exit).
    std::function<void(int status)> end_now;
  };

  ClientEnding();
  explicit ClientEnding(Options options);

  /// The token work in flight watches; stop is requested on the first ending signal.
  std::stop_token jobs() const;

  /// How to ask the event loop to end with a status, from any thread, also after the loop has
  /// gone. A signal that came before is acted on at once.
  void attach(std::function<void(int status)> exit_request);

  /// What the client does on an ending signal; called on the signal watcher's thread. Returns at
  /// once: the time limit runs on a thread of its own.
  void on_signal(int signo);

  /// watch_ending_signals routed to on_signal; a failure is logged as one step-log line.
  void watch();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvo
