/*
 * Gives tests real TCP endpoints on the loopback interface: listeners on a port the kernel picks,
 * a port that refuses, one whose accept queue is full, and a printer that records what it is sent.
 * The printer runs one background thread that accepts a connection, reads it to its end and
 * appends the bytes to a list. That list is shared with the test's thread under a mutex, and a
 * condition variable announces each addition.
 */
#include "loopback.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvo::test {

namespace {

sockaddr_storage loopback(int family, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

// Binding to port 0 lets the kernel choose, so the real number has to be read back from the
// socket; 0 means the lookup failed.
std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace

std::optional<Listener> Listener::open(int family, int backlog, int receive_buffer) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // Set before listening, so that even a connection completed before accept runs has the small
  // buffer.
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  socklen_t length = 0;
  sockaddr_storage address = loopback(family, 0, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  if (::listen(fd.get(), backlog) != 0) return std::nullopt;
  Listener listener;
  listener.port_ = bound_port(fd.get());
  listener.family_ = family;
  listener.fd_ = std::move(fd);
  return listener;
}

Fd Listener::accept(std::chrono::milliseconds limit) const {
  pollfd waiter{fd_.get(), POLLIN, 0};
  // A timeout gives 0 and a failed or interrupted poll gives -1; both come back as an invalid Fd.
  if (::poll(&waiter, 1, static_cast<int>(limit.count())) != 1) return Fd();
  return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::vector<Fd> Listener::fill_accept_queue() const {
  std::vector<Fd> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below decides
    // whether the handshake completed.
    Fd client(::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    socklen_t length = 0;
    sockaddr_storage address = loopback(family_, port_, length);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS) {
      return {};
    }
    pollfd waiter{client.get(), POLLOUT, 0};
    int ready = ::poll(&waiter, 1, 500);
    fillers.push_back(std::move(client));
    // The kernel now drops SYNs for this port: the queue is full.
    if (ready == 0) return fillers;
  }
  return {};
}

std::vector<std::uint8_t> read_to_end(int fd, std::size_t chunk, std::chrono::microseconds pause) {
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    // The peer's close gives 0. An error, including a receive timeout set on the socket, also ends
    // the loop, and the bytes read so far are returned.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received;
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// The caller must keep the returned Fd open for as long as the port has to stay reserved. When
// bind fails, `port` is left unchanged.
Fd bound_not_listening(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  sockaddr_storage address = loopback(AF_INET, 0, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Fd();
  port = bound_port(fd.get());
  return fd;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The seed is fixed, so each call gives the same sequence, starting with byte 99 (state
  // 0x2B1F4D63). It must not be zero, since xorshift would then stay at zero.
  std::uint32_t state = 2463534242u;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

LoopbackPrinter::LoopbackPrinter() : listener_(Listener::open(AF_INET)) {
  if (listener_) thread_ = std::thread([this] { serve(); });
}

LoopbackPrinter::~LoopbackPrinter() {
  // The thread sees the flag only between connections: within about 100 ms when idle, otherwise
  // once the current read ends.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LoopbackPrinter::serve() {
  while (!stop_) {
    Fd connection = listener_->accept(std::chrono::milliseconds(100));
    if (!connection.valid()) continue;
    // A peer that neither sends nor closes cannot hold the printer past this.
    timeval limit{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Read without the lock, so tests can query meanwhile; further peers wait in the listen queue.
    auto bytes = read_to_end(connection.get());
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(bytes));
    changed_.notify_all();
  }
}

std::vector<std::vector<std::uint8_t>> LoopbackPrinter::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::vector<std::uint8_t>> LoopbackPrinter::wait_for(std::size_t count,
                                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // On timeout the result holds fewer than `count` entries, so callers should check its size.
  changed_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
  return connections_;
}

}  // namespace norvo::test
