#pragma once
// Numeric socket addresses ("192.168.1.50:9100", "[::1]:9100") without any name lookup.

#include <optional>
#include <string_view>

#include <sys/socket.h>

namespace norvo::printing {

/// A parsed address, ready for connect().
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// Parses "a.b.c.d:port" (four decimal parts 0-255, no leading zeros) or "[ipv6]:port", where the
/// IPv6 literal may carry a numeric zone ("%2"); interface names are refused. The port is decimal
/// digits only, up to 65535. Anything else, host names included, gives nullopt; nothing is looked
/// up.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace norvo::printing
