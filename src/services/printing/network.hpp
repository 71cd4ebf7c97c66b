#pragma once
// Raw TCP printers: one connection per job, numeric addresses only.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "lib/posix_io.hpp"
#include "lib/result.hpp"

namespace norvo::printing {

struct NetworkTimeouts {
  std::chrono::milliseconds print_connect{5000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds test_connect{3000};
};

/// "ADDRESS:PORT", as failure and success texts name a network printer.
std::string network_target(const std::string& address, std::uint16_t port);

/// Opens one connection to address:port, writes all of `data`, closes. Error texts name the target.
Result<void> print_to_network(const std::string& address, std::uint16_t port,
                              std::span<const std::uint8_t> data,
                              const NetworkTimeouts& timeouts = {});

/// Opens and closes one connection to address:port; sends nothing.
Result<void> test_network_printer(const std::string& address, std::uint16_t port,
                                  const NetworkTimeouts& timeouts = {});

/// Opens a blocking TCP connection to address:port within `limit`, for a caller that talks with
/// the printer; fails with the texts of test_network_printer.
Result<Fd> open_printer_connection(const std::string& address, std::uint16_t port,
                                   std::chrono::milliseconds limit);

}  // namespace norvo::printing
