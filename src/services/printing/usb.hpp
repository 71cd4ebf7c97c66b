#pragma once
// USB printer-class devices through libusb: discovery and one bulk OUT transfer per job.

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"

namespace norvo::printing {

/// One USB printer found by discovery.
struct PrinterInfo {
  std::string kind;        // "usb"
  std::string address;     // empty
  std::uint16_t port = 0;  // 0
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string description;
  bool operator==(const PrinterInfo&) const = default;
};

/// Compact JSON object, keys in declaration order.
std::string to_json_text(const PrinterInfo& info);
/// The same object as a JSON value (key order kept when dumped by to_json_text).
nlohmann::ordered_json to_json(const PrinterInfo& info);

/// Attached devices with a printer-class interface, in enumeration order. A printer-class
/// interface of the active configuration that has no driver and is claimed by no program gets its
/// kernel driver back (a client killed during a job could not give it back itself).
Result<std::vector<PrinterInfo>> discover_usb_printers();

struct UsbOptions {
  std::chrono::milliseconds bulk_timeout{10000};
  /// A stop request cuts the transfer short (a job's, or a status call's through printer_status);
  /// the interface is still released and its kernel driver attached again before the call returns.
  std::stop_token stop{};
};

/// Sends `data` in one bulk OUT transfer to the first device with both ids. The device's other
/// printer-class interfaces left without a driver get it back, as in discovery.
Result<void> print_to_usb(std::uint16_t vendor_id, std::uint16_t product_id,
                          std::span<const std::uint8_t> data, const UsbOptions& options = {});

}  // namespace norvo::printing
