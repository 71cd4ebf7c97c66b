/*
 * Turns "address:port" text into a socket address ready for connect(), without any name lookup.
 * The IPv4 form is tried first, then the bracketed IPv6 form with an optional numeric zone. The
 * helpers are strict: each must account for its whole piece of text, so stray characters, blanks
 * or missing parts give nullopt instead of a partial result. No reason for a refusal is passed on.
 */
#include "services/printing/socket_address.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace norvo::printing {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only, no sign, at most `max`; leading zeros allowed when `zero_prefix` is set.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max,
                                           bool zero_prefix) {
  // Refusing empty text here is what rejects a missing port, an empty octet and an empty zone for
  // the callers.
  if (text.empty()) return std::nullopt;
  if (!zero_prefix && text.size() > 1 && text.front() == '0') return std::nullopt;
  // `max` is checked after every digit, so `value` is at most UINT32_MAX before the next
  // multiplication and 64 bits cannot overflow, however long the text. With max 255, "256" goes 2,
  // 25, 256 and is refused.
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Needs exactly four octets. The last one takes all remaining text, so a fifth part fails on its
// dot, which is no digit.
std::optional<in_addr> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    // Leading zeros are refused: "0" passes, "010" does not, as some parsers read it as octal.
    auto octet = parse_decimal(text.substr(0, dot), 255, false);
    if (!octet) return std::nullopt;
    // The first octet ends up highest: 1, 2, 3, 4 build 0x01020304, which htonl then puts in
    // network order.
    address = (address << 8) | *octet;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  in_addr out{};
  out.s_addr = htonl(address);
  return out;
}

std::optional<in6_addr> parse_ipv6(std::string_view text) {
  // inet_pton reads a C string: only the characters of a literal may reach it (no NUL, no zone).
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (char c : text) {
    bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  std::string literal(text);
  in6_addr out{};
  if (::inet_pton(AF_INET6, literal.c_str(), &out) != 1) return std::nullopt;
  return out;
}

// Splits at the first colon. A bracketed IPv6 text also has one, but the part before it is no
// dotted IPv4 address, so it falls through to parse_v6.
std::optional<SocketAddress> parse_v4(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  // Leading zeros are accepted in a port, so "080" is 80.
  auto port = parse_decimal(text.substr(colon + 1), 65535, true);
  if (!ip || !port) return std::nullopt;
  SocketAddress out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<std::uint16_t>(*port));
  sin->sin_addr = *ip;
  // The length of this family's structure, not of the larger storage, is what goes to connect().
  out.length = sizeof(sockaddr_in);
  return out;
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::size_t close = text.find(']');
  // The size test comes before the index, so text ending in "]" is not read past its end.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  // For "[::1%2]:80", `close` is 6, the inside is "::1%2", the zone is 2 and the port text starts
  // at index 8.
  std::string_view inside = text.substr(1, close - 1);
  // Stays 0, meaning no particular interface, when the text has no zone.
  std::uint32_t scope = 0;
  if (std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    // Only numeric zones: resolving an interface name is a lookup of its own.
    auto zone = parse_decimal(inside.substr(percent + 1), UINT32_MAX, true);
    if (!zone) return std::nullopt;
    scope = *zone;
    // The zone is cut off because parse_ipv6 refuses "%".
    inside = inside.substr(0, percent);
  }
  auto ip = parse_ipv6(inside);
  auto port = parse_decimal(text.substr(close + 2), 65535, true);
  if (!ip || !port) return std::nullopt;
  SocketAddress out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<std::uint16_t>(*port));
  sin6->sin6_addr = *ip;
  sin6->sin6_scope_id = scope;
  out.length = sizeof(sockaddr_in6);
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // No text fits both forms, since one must start with a digit and the other with "[".
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

}  // namespace norvo::printing
