/*
 * Carries bytes to a printer over raw TCP and checks that a printer accepts connections. The
 * public calls that open a connection build one "address:port" text, parse it, and connect with a
 * time limit; the same text names the printer in connection failures. The socket is non-blocking
 * only while connecting, because the send limit set afterwards works on blocking sends. Each step
 * hands back a Result, and the first failure ends the call with its text.
 */
#include "services/printing/network.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/env.hpp"
#include "lib/posix_io.hpp"
#include "services/printing/socket_address.hpp"

namespace norvo::printing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The kernel reads a zero time limit as "no limit", so limits below 1 ms count as 1 ms.
milliseconds at_least_1ms(milliseconds limit) {
  return std::max(limit, milliseconds(1));
}

Result<SocketAddress> parse_target(const std::string& target) {
  auto parsed = parse_socket_address(target);
  if (!parsed) return err("Direccion invalida '" + target + "': invalid socket address syntax");
  return *parsed;
}

// Connects within `limit`; the failure is the system's text for why the attempt failed.
Result<void> connect_within(int fd, const SocketAddress& address, milliseconds limit) {
  // The deadline is fixed once, so interrupted or repeated waits share one limit instead of each
  // starting a new one.
  const auto deadline = Clock::now() + at_least_1ms(limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return ok();
  }
  // EINTR leaves a non-blocking connect running, exactly like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return err(os_error_text(errno));

  // A connect in progress reports its end, good or bad, by making the socket writable.
  pollfd waiter{fd, POLLOUT, 0};
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return err("connection timed out");
    // Rounded up: with 0.3 ms left poll() waits 1 ms, where rounding down to 0 would spin until
    // the deadline. The cap of 1 << 30 keeps a huge limit inside poll()'s int.
    auto left = std::chrono::ceil<milliseconds>(deadline - now);
    int ready =
        ::poll(&waiter, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    // Back to the deadline check, which words the timeout; after a capped wait there may still be
    // time left.
    if (ready == 0) continue;
    // Writability alone does not mean success: SO_ERROR holds the result of the background
    // connect, 0 when it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return err(os_error_text(errno));
    }
    if (error != 0) return err(os_error_text(error));
    if (waiter.revents & (POLLHUP | POLLERR)) return err("no error set after POLLHUP");
    return ok();
  }
}

// Opens a TCP connection to `address`, blocking again once connected.
Result<Fd> open_connection(const SocketAddress& address, const std::string& target,
                           milliseconds limit) {
  const std::string prefix = "No se pudo conectar a " + target + ": ";
  // Non-blocking from the start, so connect() returns at once and connect_within can bound the
  // wait.
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(prefix + os_error_text(errno));
  // Wrapped before anything else can fail, so the early returns below need no close of their own.
  Fd socket(fd);
  if (auto connected = connect_within(fd, address, limit); !connected) {
    return err(prefix + connected.error());
  }
  // Only O_NONBLOCK is cleared and the other flags are kept. Left non-blocking, a send to a slow
  // printer would fail with EAGAIN at once instead of waiting for the send limit.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return err(prefix + os_error_text(errno));
  }
  return socket;
}

// Limits each blocking send() on the socket, not the job as a whole: a printer that keeps taking
// some data may take longer in total.
Result<void> set_send_limit(const Fd& socket, milliseconds limit) {
  limit = at_least_1ms(limit);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below one million.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return err("Error configurando timeout: " + os_error_text(errno));
  }
  return ok();
}

// Sends every byte to the TCP stack; the failure is the text of the first failed send.
Result<void> send_all(const Fd& socket, std::span<const std::uint8_t> data) {
  // send() may take only part of the data, so each round starts where the last one stopped. Empty
  // data skips the loop and succeeds.
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a peer that reset the connection gives EPIPE, not a SIGPIPE for the process.
    ssize_t n = ::send(socket.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return err("failed to write whole buffer");
    } else if (errno != EINTR) {
      // A send limit that runs out with nothing taken also ends here, as EAGAIN.
      return err(os_error_text(errno));
    }
  }
  return ok();
}

}  // namespace

// The parts are joined as they are, so an IPv6 address must already carry its brackets to be
// parsed later.
std::string network_target(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// Success means that the local TCP stack took all bytes, not that the printer has printed them.
// After a failed send, part of the job may already be on its way.
Result<void> print_to_network(const std::string& address, std::uint16_t port,
                              std::span<const std::uint8_t> data, const NetworkTimeouts& timeouts) {
  const std::string target = network_target(address, port);
  auto parsed = parse_target(target);
  if (!parsed) return std::move(parsed).take_error();
  auto socket = open_connection(*parsed, target, timeouts.print_connect);
  if (!socket) return std::move(socket).take_error();
  if (auto limited = set_send_limit(*socket, timeouts.send); !limited) return limited;
  if (auto sent = send_all(*socket, data); !sent) {
    return err("Error enviando datos a " + target + ": " + sent.error());
  }
  return ok();
}

Result<void> test_network_printer(const std::string& address, std::uint16_t port,
                                  const NetworkTimeouts& timeouts) {
  const std::string target = network_target(address, port);
  auto parsed = parse_target(target);
  if (!parsed) return std::move(parsed).take_error();
  auto socket = open_connection(*parsed, target, timeouts.test_connect);
  // A completed connect is the whole test; the socket goes out of scope unused.
  if (!socket) return std::move(socket).take_error();
  return ok();
}

Result<Fd> open_printer_connection(const std::string& address, std::uint16_t port,
                                   milliseconds limit) {
  const std::string target = network_target(address, port);
  auto parsed = parse_target(target);
  if (!parsed) return std::move(parsed).take_error();
  // The caller receives the open socket without a send limit, so it has to bound its own reads and
  // writes.
  return open_connection(*parsed, target, limit);
}

}  // namespace norvo::printing
