/*
 * Serves HTTP over real IPv4 sockets, with a route function from the test deciding each answer.
 * One thread accepts connections and starts a worker for each, which reads the request head,
 * parses it and calls the route with a Connection to answer through. Routes can run at the same
 * time, so they must guard what they share.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "lib/posix_io.hpp"

namespace norvo::test {
namespace {

// The value of header `name` (lower case) in a request head, or empty.
std::string header(const std::string& head, const std::string& name) {
  // Lower-casing keeps every position, so an offset found here also fits `head`, from which the
  // value is cut with its case intact.
  std::string lower_head;
  for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower_head.find("\r\n" + name + ":");
  if (pos == std::string::npos) return {};
  // Skips CR LF, the name and the colon: 4 + 3 = 7 characters for "host".
  pos += name.size() + 3;
  const auto end = head.find("\r\n", pos);
  std::string value = head.substr(pos, end - pos);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}

}  // namespace

bool Connection::send(const std::string& bytes) {
  return send_all(fd_, bytes.data(), bytes.size());
}

void Connection::stall(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

HttpServer::HttpServer(Route route, std::string address)
    : route_(std::move(route)), address_(std::move(address)) {
  // Port 0 lets the system pick a free port, which listen() reads back into port_.
  if (!listen(0)) throw std::runtime_error("cannot listen on " + address_);
}

HttpServer::HttpServer(std::uint16_t port, Route route) : route_(std::move(route)) {
  listen(port);
}

bool HttpServer::listen(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

HttpServer::~HttpServer() {
  {
    // Changing the flag under the mutex keeps stall() from testing it, missing the notify and
    // sleeping its full time.
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The acceptor must end first, since it adds to workers_ without a lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// Each line in `extra_headers` must end with CR LF, as the blank line follows directly.
std::string HttpServer::response(int status, const std::string& body,
                                 const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a set stopping_ goes unnoticed.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  Fd owner(fd);
  // A client that never finishes its request does not hold the worker forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  // Whatever arrived before an end, error or timeout is still parsed; two spaces are enough to
  // reach the route.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, std::size_t(n));
  }
  const std::size_t a = head.find(' '), b = head.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return;
  // For "GET /a HTTP/1.1", a is 3 and b is 6, so the target is the 2 characters from 4.
  Request request{head.substr(0, a), head.substr(a + 1, b - a - 1), header(head, "host"),
                  header(head, "user-agent")};
  // Copied first because `request` is moved into the Connection below.
  const std::string target = request.target;
  Connection c(fd, std::move(request), stopping_, m_, cv_);
  route_(target, c);
}

}  // namespace norvo::test
