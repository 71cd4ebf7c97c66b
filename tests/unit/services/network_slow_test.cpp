// The production time limits of the network transport, waited out for real.

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lib/env.hpp"
#include "loopback.hpp"
#include "services/printing/network.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Listener;

// Runs `call`, checks its error and that it took at least `limit` and not much more.
template <class Call>
void expect_failure_after(std::chrono::milliseconds limit, const std::string& error, Call call) {
  auto start = Clock::now();
  Result<void> result = call();
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), error);
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + 4s);
}

TEST(NetworkPrinterLimits, PrintConnectWaitsFiveSecondsAndTestThree) {
  auto listener = Listener::open(AF_INET, 0);
  ASSERT_TRUE(listener);
  auto fillers = listener->fill_accept_queue();
  ASSERT_FALSE(fillers.empty()) << "could not fill the accept queue";
  const std::uint16_t port = listener->port();
  const std::string error =
      "No se pudo conectar a 127.0.0.1:" + std::to_string(port) + ": connection timed out";
  const std::uint8_t byte = 0x1B;

  expect_failure_after(5s, error, [&] { return print_to_network("127.0.0.1", port, {&byte, 1}); });
  expect_failure_after(3s, error, [&] { return test_network_printer("127.0.0.1", port); });
}

TEST(NetworkPrinterLimits, EachSendWaitsTenSeconds) {
  // Every send call that has copied some bytes still waits its whole limit before returning the
  // partial count, so a stalled job fails after k limits, k being the number of send calls. k is
  // counted with a 1 s limit first; the real limit must then take k times 10 s.
  const auto job = test::pattern(32 << 20);
  auto stalled_job = [&job](std::chrono::milliseconds send_limit) {
    auto listener = Listener::open(AF_INET, 16, 4096);
    EXPECT_TRUE(listener);
    if (!listener) return Clock::duration{};
    const std::uint16_t port = listener->port();
    NetworkTimeouts timeouts;
    timeouts.send = send_limit;
    auto start = Clock::now();
    Result<void> result = print_to_network("127.0.0.1", port, job, timeouts);
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), "Error enviando datos a 127.0.0.1:" + std::to_string(port) + ": " +
                                    os_error_text(EAGAIN));
    }
    return elapsed;
  };

  const auto calls = std::chrono::round<std::chrono::seconds>(stalled_job(1s)).count();
  ASSERT_GE(calls, 1);
  const auto elapsed = stalled_job(NetworkTimeouts{}.send);
  EXPECT_EQ(NetworkTimeouts{}.send, 10s);
  EXPECT_GE(elapsed, calls * 10s);
  EXPECT_LT(elapsed, calls * 10s + 4s);
}

}  // namespace
}  // namespace norvo::printing
