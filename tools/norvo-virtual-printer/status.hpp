#pragma once
// The printer's answers to status requests, and the faults it can be told to simulate.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvo::virtual_printer {

struct Faults {
  bool paper_out = false;
  bool paper_near_end = false;
  bool cover_open = false;
  bool offline = false;
  /// The printer takes data but prints nothing: off line, out of paper or cover open.
  bool stops_printing() const { return offline || paper_out || cover_open; }
};

/// The byte answered to `DLE EOT n` (n 1 to 4) or `GS r n` (n 1, 2, '1' or '2').
std::optional<std::uint8_t> realtime_status(const Faults& f, std::uint8_t n);
std::optional<std::uint8_t> gs_r_status(const Faults& f, std::uint8_t n);

/// True when `bytes` hold nothing but real-time status requests (`DLE EOT n`, n 1 to 4): a status
/// query, which a printer answers without printing anything, not a job.
bool only_status_requests(std::span<const std::uint8_t> bytes);

/// Finds the status requests in a job while it arrives. `DLE EOT` is answered wherever it
/// appears, as printers do with real-time commands; `GS r` only where a command starts, and
/// not while the printer is stopped (it processes no buffered command then).
class StatusScanner {
 public:
  explicit StatusScanner(Faults faults) : faults_(faults) {}
  /// Looks at the bytes received so far (a growing buffer); returns the answers now due.
  std::vector<std::uint8_t> scan(std::span<const std::uint8_t> received);

 private:
  Faults faults_;
  std::size_t realtime_at_ = 0;
  std::size_t command_at_ = 0;
};

}  // namespace norvo::virtual_printer
