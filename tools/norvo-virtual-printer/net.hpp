#pragma once
// Numeric listen addresses and a listening socket, for the printer and its live view.

#include <sys/socket.h>

#include <string>
#include <utility>

#include "lib/posix_io.hpp"
#include "lib/result.hpp"

namespace norvo::virtual_printer {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

/// "ADDR:PORT" with a numeric address, IPv6 as "[ADDR]:PORT"; `option` names it in errors.
Result<Endpoint> parse_listen(const std::string& text, const char* option);

/// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: reachable from this machine only.
bool is_loopback(const Endpoint& ep);

/// "ADDR:PORT" of a socket address.
std::string endpoint_text(const sockaddr_storage& addr);

/// A listening TCP socket on `text` (close-on-exec); the address bound in `bound`.
Result<int> listen_on(const std::string& text, const char* option, std::string& bound,
                      int backlog = 16);

using norvo::Fd;

}  // namespace norvo::virtual_printer
