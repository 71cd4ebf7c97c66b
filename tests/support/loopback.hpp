#pragma once
// Real loopback peers for the network printer tests: listeners, readers, refused and full ports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/posix_io.hpp"

namespace norvo::test {

using norvo::Fd;

/// A TCP listener on 127.0.0.1 (AF_INET) or ::1 (AF_INET6) on a port the system picks.
class Listener {
 public:
  /// nullopt when the loopback address of `family` is not available. A `receive_buffer` above
  /// zero shrinks the receive buffer that accepted connections inherit.
  static std::optional<Listener> open(int family, int backlog = 16, int receive_buffer = 0);
  std::uint16_t port() const { return port_; }
  /// The next connection, or an invalid Fd when none arrives within `limit`.
  Fd accept(std::chrono::milliseconds limit) const;
  /// Fills the accept queue (open with backlog 0) until a further connection attempt gets no
  /// answer; keeps the filling connections open in the returned list. Empty when it fails.
  std::vector<Fd> fill_accept_queue() const;

 private:
  Fd fd_;
  int family_ = 0;
  std::uint16_t port_ = 0;
};

/// Reads until the peer closes, `chunk` bytes per read with `pause` after each read.
std::vector<std::uint8_t> read_to_end(int fd, std::size_t chunk = 1 << 16,
                                      std::chrono::microseconds pause = {});

/// A socket bound to a 127.0.0.1 port without listening: connections there are refused.
Fd bound_not_listening(std::uint16_t& port);

/// `size` bytes that differ from their neighbours, so that a lost or repeated block shows.
std::vector<std::uint8_t> pattern(std::size_t size);

/// A raw TCP printer on 127.0.0.1 (port chosen by the system): records the bytes of each
/// connection until the peer closes. port() is 0 when it could not listen.
class LoopbackPrinter {
 public:
  LoopbackPrinter();
  ~LoopbackPrinter();
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;
  std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
  /// The bytes of every connection that has ended so far, in order.
  std::vector<std::vector<std::uint8_t>> connections() const;
  /// Waits until `count` connections have ended (at most `limit`) and returns their bytes.
  std::vector<std::vector<std::uint8_t>> wait_for(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();
  std::optional<Listener> listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> connections_;
  std::thread thread_;
};

}  // namespace norvo::test
