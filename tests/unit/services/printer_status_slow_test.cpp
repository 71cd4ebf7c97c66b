// The production time limits of printer_status, waited out for real: 3 s to connect, 2 s for
// each answer.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "loopback.hpp"
#include "services/printing/printer_status.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Listener;

TEST(PrinterStatusLimits, ConnectWaitsThreeSeconds) {
  auto listener = Listener::open(AF_INET, 0);
  ASSERT_TRUE(listener);
  auto fillers = listener->fill_accept_queue();
  ASSERT_FALSE(fillers.empty()) << "could not fill the accept queue";
  const auto start = Clock::now();
  auto status = network_printer_status("127.0.0.1", listener->port());
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(status.error(), "No se pudo conectar a 127.0.0.1:" + std::to_string(listener->port()) +
                                ": connection timed out");
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 3s + 4s);
}

TEST(PrinterStatusLimits, EachAnswerIsAwaitedTwoSeconds) {
  auto listener = Listener::open(AF_INET);
  ASSERT_TRUE(listener);
  // Takes the connection and the requests, never answers.
  auto silent = std::async(std::launch::async, [&] {
    test::Fd connection = listener->accept(10s);
    return connection.valid() ? test::read_to_end(connection.get()).size() : 0u;
  });
  const auto start = Clock::now();
  auto status = network_printer_status("127.0.0.1", listener->port());
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(status.error(), "La impresora 127.0.0.1:" + std::to_string(listener->port()) +
                                " no respondio a la consulta de estado 1 en 2000 ms");
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 2s + 4s);
  EXPECT_EQ(silent.get(), 3u);  // one request, then the connection closed
}

}  // namespace
}  // namespace norvo::printing
