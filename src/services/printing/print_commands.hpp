#pragma once
// The three print commands: route by printer type, word the Spanish replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "services/printing/logo.hpp"
#include "services/printing/network.hpp"
#include "services/printing/ticket.hpp"
#include "services/printing/usb.hpp"

namespace norvo::printing {

/// Time limits of the transports; defaults are the production values.
struct PrintOptions {
  NetworkTimeouts network;
  LogoOptions logo;
  UsbOptions usb;
};

Result<std::string> print_ticket(std::string printer_type, std::string address, std::uint16_t port,
                                 std::optional<std::uint16_t> vendor_id,
                                 std::optional<std::uint16_t> product_id,
                                 std::vector<TicketLine> lines, const PrintOptions& options = {});

Result<std::string> print_raw(std::string printer_type, std::string address, std::uint16_t port,
                              std::optional<std::uint16_t> vendor_id,
                              std::optional<std::uint16_t> product_id,
                              std::vector<std::uint8_t> data, std::optional<std::string> logo_url,
                              std::optional<std::uint32_t> logo_max_width_px,
                              const PrintOptions& options = {});

Result<std::string> test_printer(std::string printer_type, std::string address, std::uint16_t port,
                                 const PrintOptions& options = {});

}  // namespace norvo::printing
