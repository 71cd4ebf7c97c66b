/*
 * Turns an ADDR:PORT text into a listening TCP socket and socket addresses back into text.
 * listen_on runs the whole path: parse_listen fills an Endpoint, the socket is bound and set
 * listening, and endpoint_text writes down the address the kernel really gave. is_loopback judges
 * an Endpoint without opening anything, so it can be asked before a socket exists.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvo::virtual_printer {

Result<Endpoint> parse_listen(const std::string& text, const char* option) {
  const auto bad = [&] {
    return err(std::string(option) + " wants a numeric ADDR:PORT, got '" + text + "'");
  };
  // The last colon splits the text, so "[::1]:9100" gives "[::1]" and "9100". An IPv6 address
  // without brackets ends up in the IPv4 branch and is refused there.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  // Digits only, five at most: this refuses signs and blanks and keeps std::stoul from throwing.
  // "99999" still passes here and is stopped by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return bad();
  }
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return bad();
  Endpoint ep;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) {
      return bad();
    }
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return bad();
    ep.len = sizeof(sockaddr_in);
  }
  return ep;
}

bool is_loopback(const Endpoint& ep) {
  if (ep.addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ep.addr);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ep.addr);
  if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
}

std::string endpoint_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

Result<int> listen_on(const std::string& text, const char* option, std::string& bound,
                      int backlog) {
  auto ep = parse_listen(text, option);
  if (!ep) return std::move(ep).take_error();
  // Fd owns the socket until release() at the end, so each early return closes it.
  Fd fd(::socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return err(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
    return err("cannot listen on " + text + ": " + std::strerror(errno));
  }
  if (::listen(fd.get(), backlog) != 0) return err(std::string("listen: ") + std::strerror(errno));
  // Asked of the kernel because port 0 in the text becomes a real port only at bind.
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &got_len);
  bound = endpoint_text(got);
  return fd.release();
}

}  // namespace norvo::virtual_printer
