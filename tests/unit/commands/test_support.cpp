/*
 * Gives the command tests a real HTTP peer on loopback, a port with no listener, parsed command
 * calls and whole-file reads and writes. LoopbackHttp holds its own path-to-body map, and the
 * server's handler looks up each request target there. closed_port takes a port number through
 * listen_loopback and gives the socket up again.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace norvo::commands::testing {
namespace {

// The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads it
// back. On success the caller owns the returned descriptor; on failure after socket() it is closed
// before the throw.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackHttp::LoopbackHttp(std::map<std::string, std::string> bodies)
    : bodies_(std::move(bodies)), server_([this](const std::string& target, test::Connection& c) {
        const auto it = bodies_.find(target);
        const std::string body = it == bodies_.end() ? "not found" : it->second;
        c.send(std::string(it == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      }) {}

shell::InvokeCall json_call(std::string command, const std::string& payload_json) {
  shell::InvokeCall call;
  call.command = std::move(command);
  call.payload = nlohmann::json::parse(payload_json);
  call.window_label = "main";
  call.webview_label = "main";
  return call;
}

// Binding first makes the kernel choose the number; closing the socket then leaves no listener
// behind.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace norvo::commands::testing
