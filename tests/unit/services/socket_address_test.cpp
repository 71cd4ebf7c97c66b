// Numeric socket addresses: what parses, what does not, and what the parse yields.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "services/printing/socket_address.hpp"

namespace norvo::printing {
namespace {

// "family|address|port|scope" of a parsed address, for comparison in one line.
std::string render(const SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(a.storage);
    EXPECT_EQ(a.length, sizeof(sockaddr_in));
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return std::string("v4|") + text + "|" + std::to_string(ntohs(sin.sin_port));
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
  EXPECT_EQ(a.length, sizeof(sockaddr_in6));
  inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
  return std::string("v6|") + text + "|" + std::to_string(ntohs(sin6.sin6_port)) + "|" +
         std::to_string(sin6.sin6_scope_id);
}

TEST(ParseSocketAddress, AcceptsNumericLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.50:9100", "v4|192.168.1.50|9100"},
      {"0.0.0.0:0", "v4|0.0.0.0|0"},
      {"255.255.255.255:65535", "v4|255.255.255.255|65535"},
      {"10.0.100.9:1", "v4|10.0.100.9|1"},
      {"[::1]:9100", "v6|::1|9100|0"},
      {"[::]:80", "v6|::|80|0"},
      {"[2001:DB8::A]:9100", "v6|2001:db8::a|9100|0"},
      {"[1:2:3:4:5:6:7:8]:1", "v6|1:2:3:4:5:6:7:8|1|0"},
      {"[::ffff:192.168.1.50]:9100", "v6|::ffff:192.168.1.50|9100|0"},
      {"[fe80::1%2]:9100", "v6|fe80::1|9100|2"},
      {"[fe80::1%4294967295]:9100", "v6|fe80::1|9100|4294967295"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parse_socket_address(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(render(*parsed), want) << text;
  }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      ":9100",
      "printer.local:9100",
      "localhost:9100",
      "::1:9100",            // IPv6 without brackets
      " 192.168.1.50:9100",  // surrounding space
      "192.168.1.50 :9100",
      "192.168.1.50:9100:9100",  // an address that carries a port already
      "192.168.1.50",
      "192.168.1.50:",
      "192.168.1.50:+9100",
      "192.168.1.50:-1",
      "192.168.1.50:65536",
      "192.168.1.50:0x10",
      "01.2.3.4:9100",  // leading zeros are refused, not read as octal or decimal
      "1.2.3.04:9100",
      "1.2.3:9100",
      "1.2.3.4.5:9100",
      "1.2.3.:9100",
      ".1.2.3:9100",
      "256.1.1.1:9100",
      "1.2.3.1000:9100",
      "0x7f.0.0.1:9100",
      "127.1:9100",
      "2130706433:9100",
      "[::1]",
      "[::1]:",
      "[::1] :9100",
      "[::1]9100",
      "[[::1]]:9100",
      "[::1]]:9100",
      "[1.2.3.4]:9100",
      "[]:9100",
      "[::1%]:9100",
      "[fe80::1%eth0]:9100",  // interface names would need a lookup
      "[fe80::1%+2]:9100",
      "[fe80::1%4294967296]:9100",
      "[::ffff:01.2.3.4]:9100",
      "[1:2:3:4:5:6:7:8:9]:9100",
      "[12345::1]:9100",
      "[::1 ]:9100",
      std::string("[::1\0x]:9100", 12),  // a NUL must not cut the literal short
      std::string("1.2.3.4\0:9100", 13),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_socket_address(text).has_value()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace norvo::printing
