#pragma once
// The references of the bridge benchmark: bare WebKit script-message round trips, and a bare
// page handing job bytes to a bare handler that writes them to a loopback printer.

#include <cstdint>
#include <memory>
#include <string>

namespace norvo::bench {

/// The JavaScript constants both benchmark pages share: `payload` (the 40-line print_ticket
/// arguments object literal) and `job` (the job's bytes as a string of code points 0-255).
std::string page_constants(const std::string& payload_json, const std::string& job);

/// A bare page in its own web view (GTK must be initialised; call from the main thread). Its
/// reply-capable handlers answer at once; the print handler writes the posted bytes to
/// 127.0.0.1:`port`, one connection a job. Every call runs a nested main loop until the page
/// has answered, so it can be made from inside another page's message handler: the two pages
/// then take turns, block by block, under the same conditions.
class BarePage {
 public:
  /// With a `world`, the handlers and the page's loops live in that script world instead of the
  /// page's own (where a client keeps its handler out of reach of frames).
  BarePage(const std::string& payload_json, std::uint16_t port, const char* world = nullptr);
  ~BarePage();
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;

  /// False when the page did not load and report itself ready.
  bool ready() const;
  /// The job bytes the print block posts.
  void set_job(const std::string& job);
  /// Runs `calls` sequential round trips of one kind ("ping": a short string; "payload": the
  /// payload object as a JSON string; "print": the job bytes) and returns the page-timed
  /// milliseconds, or a negative value when the block failed.
  double run_block(const std::string& kind, int calls);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norvo::bench
