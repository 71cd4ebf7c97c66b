/*
 * Sorts a numeric address into a network space by its prefix bits. The text is tried as IPv4
 * first, then as IPv6. IPv4 goes through a table of ranges, IPv6 through byte checks, and an
 * IPv4-mapped address returns to the table. Whatever matches no range counts as public, so a new
 * non-public range has to be added here explicitly.
 */
#include "services/printing/address_space.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace norvo::printing {
namespace {

struct Range4 {
  std::uint32_t base;
  int bits;
  AddressSpace space;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The ranges don't overlap, so their order has no effect on the result. Each base must be zero
// below its prefix, or the masked comparison can't match it.
constexpr std::array<Range4, 9> kRanges4{{
    {v4(127, 0, 0, 0), 8, AddressSpace::loopback},
    {v4(0, 0, 0, 0), 8, AddressSpace::loopback},  // 0.0.0.0 reaches this machine
    {v4(10, 0, 0, 0), 8, AddressSpace::private_network},
    {v4(100, 64, 0, 0), 10, AddressSpace::private_network},
    {v4(172, 16, 0, 0), 12, AddressSpace::private_network},
    {v4(192, 168, 0, 0), 16, AddressSpace::private_network},
    {v4(198, 18, 0, 0), 15, AddressSpace::private_network},
    {v4(169, 254, 0, 0), 16, AddressSpace::private_network},  // link-local
    {v4(255, 255, 255, 255), 32, AddressSpace::private_network},
}};

AddressSpace space4(std::uint32_t address) {
  for (const Range4& r : kRanges4) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((address & mask) == r.base) return r.space;
  }
  return AddressSpace::public_internet;
}

AddressSpace space6(const std::array<std::uint8_t, 16>& a) {
  const bool zero_prefix = [&] {
    for (int i = 0; i < 10; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  }();
  if (zero_prefix && a[10] == 0xFF && a[11] == 0xFF) {
    return space4(v4(a[12], a[13], a[14], a[15]));  // ::ffff:a.b.c.d
  }
  if (zero_prefix && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 &&
      (a[15] == 0 || a[15] == 1)) {
    return AddressSpace::loopback;  // :: and ::1
  }
  // Masking with 0xFE ignores the lowest bit, so both fc and fd match.
  if ((a[0] & 0xFE) == 0xFC) return AddressSpace::private_network;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressSpace::private_network;  // fe80::/10
  return AddressSpace::public_internet;
}

}  // namespace

std::optional<AddressSpace> address_space(std::string_view ip) {
  const std::string text(ip.substr(0, ip.find('%')));  // a zone index names an interface only
  in_addr a4{};
  // inet_pton takes only four decimal parts, so "127.1" ends as nullopt. It writes network byte
  // order, while the table is in host order.
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return space4(ntohl(a4.s_addr));
  std::array<std::uint8_t, 16> a6{};
  if (::inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return space6(a6);
  return std::nullopt;
}

const char* address_space_name(AddressSpace space) {
  switch (space) {
    case AddressSpace::loopback:
      return "loopback";
    case AddressSpace::private_network:
      return "private";
    case AddressSpace::public_internet:
      return "public";
  }
  return "public";
}

}  // namespace norvo::printing
