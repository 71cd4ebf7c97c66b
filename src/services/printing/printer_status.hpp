#pragma once
// The printer's own report of its state, asked with the real-time status requests DLE EOT 1 to 4
// (10 04 n) over a TCP connection or a USB printer's bulk endpoints.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"

namespace norvo::printing {

/// What only a system queue knows about its printer: the queue's own state.
struct QueueStatus {
  std::string state;  // "idle", "printing" or "stopped"
  bool accepting_jobs = true;
  std::vector<std::string> reasons;  // the queue's state reasons, as the service names them
  std::string message;               // the queue's last message, "" when none
  int jobs_waiting = 0;
  bool operator==(const QueueStatus&) const = default;
};

/// What the four answers say; for a system printer, also what its queue says.
struct PrinterStatus {
  bool online = true;                       // DLE EOT 1, bit 3 clear
  std::string paper = "ok";                 // "ok", "near_end", "out"; "unknown" when nothing tells
  std::optional<bool> cover_open = false;   // DLE EOT 2, bit 2; nullopt when nothing tells
  std::optional<bool> drawer_open = false;  // DLE EOT 1, bit 2: drawer pin 3 high; nullopt: unknown
  std::optional<std::string> error;  // "unrecoverable", "autocutter", "mechanical", "recoverable"
  std::optional<QueueStatus> queue;  // system printers only
  bool operator==(const PrinterStatus&) const = default;
};

/// {"online":..,"paper":..,"cover_open":..,"drawer_open":..,"error":..} in that order, then
/// "queue":{"state":..,"accepting_jobs":..,"reasons":[..],"message":..,"jobs_waiting":..} for a
/// system printer. An unknown cover or drawer is null.
nlohmann::ordered_json to_json(const PrinterStatus& status);

/// Time limits of one status call; defaults are the production values.
struct StatusTimeouts {
  std::chrono::milliseconds connect{3000};  // opening the TCP connection
  std::chrono::milliseconds answer{2000};   // each request: sending it and reading its answer
  std::chrono::milliseconds total{10000};   // the whole call, connection included
};

/// The status from the answers to DLE EOT 1, 2, 3 and 4, in that order. Every answer has bits 0
/// and 7 clear and bits 1 and 4 set; nullopt names the first request (1 to 4) whose answer does
/// not, through `bad`.
std::optional<PrinterStatus> decode_status(const std::array<std::uint8_t, 4>& answers, int& bad);

/// One read from a printer: a byte, nothing before the deadline, or the printer closed the link.
struct StatusRead {
  enum Kind { kByte, kNothing, kClosed } kind = kNothing;
  std::uint8_t byte = 0;
};

/// A connection to a printer that status requests go out on and answers come back from.
class StatusLink {
 public:
  virtual ~StatusLink() = default;
  /// Sends the whole request before `deadline`; the error is the complete text for the page.
  virtual Result<void> send(std::span<const std::uint8_t> request,
                            std::chrono::steady_clock::time_point deadline) = 0;
  /// The next byte from the printer, waiting until `deadline` at most; the error is the complete
  /// text for the page.
  virtual Result<StatusRead> read(std::chrono::steady_clock::time_point deadline) = 0;
};

/// Asks DLE EOT 1 to 4 one after the other on `link`, each answer awaited within
/// `timeouts.answer` and the whole exchange before `total_deadline`. `target` names the printer
/// in the failure texts.
Result<PrinterStatus> query_status(StatusLink& link, std::string_view target,
                                   const StatusTimeouts& timeouts,
                                   std::chrono::steady_clock::time_point total_deadline);

/// The status of the TCP printer at address:port (numeric address, like the print path).
Result<PrinterStatus> network_printer_status(const std::string& address, std::uint16_t port,
                                             const StatusTimeouts& timeouts = {});

/// The status of the first USB device with both ids, through its printer interface's bulk OUT
/// and bulk IN endpoints. A stop request cuts the transfer under way short; the interface is
/// still released and its kernel driver attached again before the call returns.
Result<PrinterStatus> usb_printer_status(std::uint16_t vendor_id, std::uint16_t product_id,
                                         const StatusTimeouts& timeouts = {},
                                         std::stop_token stop = {});

}  // namespace norvo::printing
