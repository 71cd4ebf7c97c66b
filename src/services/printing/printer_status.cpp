/*
 * Asks a printer for its state with four short requests and turns the four answer bytes into one
 * status, which can also be written as JSON. query_status drives the exchange over an abstract
 * link, so the same sequence and decoding serve any transport; the TCP link here is one such
 * transport. Each request is answered before the next goes out, since an answer byte does not say
 * which request it belongs to. Two time limits apply together, one per request and one for the
 * whole call, and both reach the link as a single deadline.
 */
#include "services/printing/printer_status.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include <nlohmann/json.hpp>

#include "lib/env.hpp"
#include "lib/posix_io.hpp"
#include "services/printing/network.hpp"

namespace norvo::printing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEot = 0x04;

std::string hex_byte(std::uint8_t byte) {
  // Room for "0x", two digits and the closing NUL.
  char buf[5];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(byte));
  return buf;
}

std::string unreadable(std::string_view target, int request, std::uint8_t byte) {
  return "Respuesta ilegible de la impresora " + std::string(target) + " a la consulta de estado " +
         std::to_string(request) + ": " + hex_byte(byte);
}

// Milliseconds left until `deadline`, at least 0, at most what poll() takes.
int poll_ms(Clock::time_point deadline) {
  // Rounded up so that a wait does not end before its deadline. A deadline already past gives 0:
  // poll() then only looks at what is ready now.
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1 << 30));
}

// A TCP connection to the printer. Answers may arrive several at once: the rest wait in `pending_`.
class TcpStatusLink : public StatusLink {
 public:
  TcpStatusLink(Fd socket, std::string target)
      : socket_(std::move(socket)), target_(std::move(target)) {}

  // Tries to send first and waits only when the socket buffer is full. MSG_DONTWAIT is needed
  // because the socket is in blocking mode, where a plain send could outlast the deadline.
  Result<void> send(std::span<const std::uint8_t> request, Clock::time_point deadline) override {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(socket_.get(), request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed_send(errno);
      // Reached when the buffer is full. An interrupted wait simply leads to another send attempt.
      pollfd waiter{socket_.get(), POLLOUT, 0};
      const int ready = ::poll(&waiter, 1, poll_ms(deadline));
      if (ready < 0 && errno != EINTR) return failed_send(errno);
      // poll() sets no errno when time runs out, so the usual timeout code is supplied for the
      // text.
      if (ready == 0) return failed_send(ETIMEDOUT);
    }
    return ok();
  }

  // Hands out one byte per call, from `pending_` first and from the socket only when that is
  // empty. Silence and a closed connection are ordinary results here, not errors, so that
  // query_status can word them with the request's number.
  Result<StatusRead> read(Clock::time_point deadline) override {
    while (pending_.empty()) {
      pollfd waiter{socket_.get(), POLLIN, 0};
      const int ready = ::poll(&waiter, 1, poll_ms(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return failed_read(errno);
      }
      // The default kind is kNothing: the deadline passed without a byte.
      if (ready == 0) return StatusRead{};
      std::uint8_t buf[64];
      // Takes up to 64 bytes at once without blocking; if poll() reported data that is no longer
      // there, EAGAIN sends the loop back to waiting.
      const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return StatusRead{StatusRead::kClosed};
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // A printer that resets the connection has closed it as far as the page cares.
        if (errno == ECONNRESET) return StatusRead{StatusRead::kClosed};
        return failed_read(errno);
      }
      // Appended at the back and taken from the front, so bytes leave in the order they arrived.
      pending_.insert(pending_.end(), buf, buf + n);
    }
    const std::uint8_t byte = pending_.front();
    pending_.pop_front();
    return StatusRead{StatusRead::kByte, byte};
  }

 private:
  Error failed_send(int error) const {
    return err("Error enviando datos a " + target_ + ": " + os_error_text(error));
  }
  Error failed_read(int error) const {
    return err("Error leyendo de " + target_ + ": " + os_error_text(error));
  }

  Fd socket_;
  std::string target_;
  std::deque<std::uint8_t> pending_;
};

}  // namespace

nlohmann::ordered_json to_json(const PrinterStatus& status) {
  // Keeps "unknown" apart from "no": an empty optional becomes null, not false.
  const auto known = [](const std::optional<bool>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out{
      {"online", status.online},
      {"paper", status.paper},
      {"cover_open", known(status.cover_open)},
      {"drawer_open", known(status.drawer_open)},
      {"error", status.error ? nlohmann::ordered_json(*status.error) : nullptr}};
  // The key is left out altogether, not set to null, when there is no queue.
  if (status.queue) {
    out["queue"] = nlohmann::ordered_json{{"state", status.queue->state},
                                          {"accepting_jobs", status.queue->accepting_jobs},
                                          {"reasons", status.queue->reasons},
                                          {"message", status.queue->message},
                                          {"jobs_waiting", status.queue->jobs_waiting}};
  }
  return out;
}

// All four answers are checked before any is decoded, so a bad byte never yields a partly filled
// status. `bad` is written only on failure.
std::optional<PrinterStatus> decode_status(const std::array<std::uint8_t, 4>& answers, int& bad) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Bits 0 and 7 are always clear and bits 1 and 4 always set in these answers.
    if ((answers[i] & 0x93) != 0x12) {
      // Requests count from 1, so a bad answers[0] is reported as request 1.
      bad = static_cast<int>(i + 1);
      return std::nullopt;
    }
  }
  // The order of the names must match the order of the requests, 1 to 4.
  const auto [printer, offline_cause, errors, paper] = answers;
  PrinterStatus status;
  // This bit means offline, hence the inversion: 0x12 reads as online, 0x1A as offline.
  status.online = (printer & 0x08) == 0;
  status.drawer_open = (printer & 0x04) != 0;
  status.cover_open = (offline_cause & 0x04) != 0;
  // "out" is tested first and wins over "near_end". Either source is enough: a paper answer of
  // 0x72 has bits 0x60 set, and an offline cause of 0x32 has bit 0x20 set. A paper answer of 0x1E
  // has only the 0x0C bits and gives "near_end".
  if ((paper & 0x60) != 0 || (offline_cause & 0x20) != 0) {
    status.paper = "out";
  } else if ((paper & 0x0C) != 0) {
    status.paper = "near_end";
  }
  // The most serious error the printer reports.
  if ((errors & 0x20) != 0) {
    // The chain stops at the first match: 0x3A has both this bit and the autocutter bit and is
    // reported as unrecoverable.
    status.error = "unrecoverable";
  } else if ((errors & 0x08) != 0) {
    status.error = "autocutter";
  } else if ((errors & 0x04) != 0) {
    status.error = "mechanical";
  } else if ((errors & 0x40) != 0) {
    status.error = "recoverable";
  }
  return status;
}

// Stops at the first request that fails, so a status is returned only when all four answers
// arrived and passed the check.
Result<PrinterStatus> query_status(StatusLink& link, std::string_view target,
                                   const StatusTimeouts& timeouts,
                                   Clock::time_point total_deadline) {
  const std::string printer = "La impresora " + std::string(target);
  const std::string too_slow = printer + " no completo la consulta de estado en " +
                               std::to_string(timeouts.total.count()) + " ms";
  std::array<std::uint8_t, 4> answers{};
  for (std::uint8_t n = 1; n <= 4; ++n) {
    const std::string which = " a la consulta de estado " + std::to_string(n);
    const auto now = Clock::now();
    if (now >= total_deadline) return err(too_slow);
    // With the default limits, a request begun 9 s into the call gets the 1 s left, not its usual
    // 2 s. Sending and reading share this one deadline.
    const auto deadline = std::min(now + timeouts.answer, total_deadline);
    const std::uint8_t request[] = {kDle, kEot, n};
    if (auto sent = link.send(request, deadline); !sent) return std::move(sent).take_error();
    auto read = link.read(deadline);
    if (!read) return std::move(read).take_error();
    switch (read->kind) {
      case StatusRead::kByte:
        // A byte that is no status answer: nothing after it can be trusted either.
        if ((read->byte & 0x93) != 0x12) return err(unreadable(target, n, read->byte));
        // Request n fills slot n - 1, the order decode_status expects.
        answers[n - 1] = read->byte;
        break;
      case StatusRead::kClosed:
        return err(printer + " cerro la conexion sin responder" + which);
      case StatusRead::kNothing:
        // Equal deadlines mean that the limit for the whole call cut the wait short, so the text
        // names that limit and not the one per answer.
        if (deadline == total_deadline) return err(too_slow);
        return err(printer + " no respondio" + which + " en " +
                   std::to_string(timeouts.answer.count()) + " ms");
    }
  }
  int bad = 0;
  auto status = decode_status(answers, bad);
  if (!status) return err(unreadable(target, bad, answers[static_cast<std::size_t>(bad - 1)]));
  return *status;
}

Result<PrinterStatus> network_printer_status(const std::string& address, std::uint16_t port,
                                             const StatusTimeouts& timeouts) {
  // Taken before connecting, so time spent on the connection is no longer available to the
  // requests.
  const auto total_deadline = Clock::now() + timeouts.total;
  // The connection may not use more than the whole call is allowed, even if its own limit is
  // larger.
  auto socket = open_printer_connection(address, port, std::min(timeouts.connect, timeouts.total));
  if (!socket) return std::move(socket).take_error();
  const std::string target = address + ":" + std::to_string(port);
  // The link takes over the socket and keeps it for the length of the exchange.
  TcpStatusLink link(std::move(socket).value(), target);
  return query_status(link, target, timeouts, total_deadline);
}

}  // namespace norvo::printing
