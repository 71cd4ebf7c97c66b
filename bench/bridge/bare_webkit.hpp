#pragma once
// The references of the bridge benchmark: bare WebKit script-message round trips, and a bare
// page handing job bytes to a bare handler that writes them to a loopback printer.

#include <cstdint>
#include <string>

namespace norvo::bench {

/// Page-timed milliseconds of each loop; negative when the loop did not run.
struct Timings {
  double ping = -1;     // `calls` round trips of a short string
  double payload = -1;  // `calls` round trips of the payload object as a JSON string
  double print = -1;    // `prints` jobs: the job bytes posted, written to the printer socket
};

/// The JavaScript helpers both benchmark pages share: `payload` (the 40-line print_ticket
/// arguments object literal) and `job` (the job's bytes as a string of code points 0-255).
std::string page_constants(const std::string& payload_json, const std::string& job);

/// Loads a bare page that runs the three loops against reply-capable handlers that answer at
/// once; the print handler writes the posted bytes to 127.0.0.1:`port`, one connection a job.
Timings bare_round_trips(int calls, int prints, const std::string& payload_json,
                         const std::string& job, std::uint16_t port);

}  // namespace norvo::bench
