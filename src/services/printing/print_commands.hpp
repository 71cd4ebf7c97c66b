#pragma once
// The print commands and the status command: route by printer type, word the Spanish replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "services/printing/logo.hpp"
#include "services/printing/network.hpp"
#include "services/printing/printer_status.hpp"
#include "services/printing/system_printer.hpp"
#include "services/printing/ticket.hpp"
#include "services/printing/usb.hpp"

namespace norvo::printing {

/// Time limits of the transports; defaults are the production values.
struct PrintOptions {
  NetworkTimeouts network;
  LogoOptions logo;
  UsbOptions usb;
  StatusTimeouts status;
  SystemOptions system;
};

/// The printer a command talks to, as the page names it: "network" uses the address and port,
/// "usb" the two ids, "system" the queue's name; any other type is refused by the command.
struct PrinterTarget {
  std::string type;
  std::string address;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::string name;
};

/// Encodes `lines` (in `code_page` when given) and sends the job to the printer.
Result<std::string> print_ticket(PrinterTarget printer, std::vector<TicketLine> lines,
                                 std::optional<CodePage> code_page = std::nullopt,
                                 const PrintOptions& options = {});

Result<std::string> print_raw(PrinterTarget printer, std::vector<std::uint8_t> data,
                              std::optional<std::string> logo_url,
                              std::optional<std::uint32_t> logo_max_width_px,
                              const PrintOptions& options = {});

/// Checks that the printer can be reached (network) or that USB printers are attached; the ids of
/// `printer` are not used.
Result<std::string> test_printer(PrinterTarget printer, const PrintOptions& options = {});

/// The printer's own report of its state (DLE EOT 1 to 4), over TCP or USB.
Result<PrinterStatus> printer_status(PrinterTarget printer, const PrintOptions& options = {});

}  // namespace norvo::printing
