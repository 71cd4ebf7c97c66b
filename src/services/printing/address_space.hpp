#pragma once
// Which network an IP address belongs to, as browsers judge it before a public page may reach a
// private one: the machine itself, a private or link-local network, or the public internet.

#include <optional>
#include <string_view>

namespace norvo::printing {

enum class AddressSpace {
  loopback,         // 127.0.0.0/8, 0.0.0.0/8, ::1, ::
  private_network,  // 10/8, 100.64/10, 172.16/12, 192.168/16, 198.18/15, 169.254/16, fc00::/7,
                    // fe80::/10
  public_internet,  // everything else
};

/// The space of a numeric IPv4 or IPv6 address ("203.0.113.7", "::ffff:10.0.0.1",
/// "fe80::1%eth0"); IPv4-mapped IPv6 addresses count as their IPv4 address. nullopt when `ip` is
/// not a numeric address.
std::optional<AddressSpace> address_space(std::string_view ip);

/// "loopback", "private", "public".
const char* address_space_name(AddressSpace space);

}  // namespace norvo::printing
