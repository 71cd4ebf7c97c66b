// The raw TCP transport against real loopback peers, with short injected time limits.

#include <cerrno>
#include <csignal>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lib/env.hpp"
#include "loopback.hpp"
#include "services/printing/network.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::Listener;
using ::testing::AnyOf;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Short enough that the tests which must run into a limit do not wait out the production values.
const NetworkTimeouts kShort{200ms, 200ms, 200ms};

class NetworkPrinter : public ::testing::Test {
 protected:
  // SIGPIPE keeps its default action: a signal raised by a send would end this process.
  void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }

  // Starts the printer's side in the background: accept one connection and read until the sender
  // closes it. The listener is captured by reference, so it must outlive the future; the tests
  // ensure this by declaring it first. A larger pause or smaller chunk makes a slower reader.
  static std::future<std::vector<std::uint8_t>> receive_one(const Listener& listener,
                                                            std::size_t chunk = 1 << 16,
                                                            std::chrono::microseconds pause = {}) {
    // The async policy is needed. A deferred task would not read until get() is called, after the
    // print call has returned, and a large job would fill the buffers and stall.
    return std::async(std::launch::async, [&listener, chunk, pause] {
      Fd connection = listener.accept(10s);
      // No connection within 10 s also yields an empty vector, so an empty result alone does not
      // prove that someone connected.
      if (!connection.valid()) return std::vector<std::uint8_t>{};
      return test::read_to_end(connection.get(), chunk, pause);
    });
  }
};

TEST_F(NetworkPrinter, SendsJobInOrderOverOneConnectionThenCloses) {
  auto listener = Listener::open(AF_INET);
  ASSERT_TRUE(listener);
  auto received = receive_one(*listener);
  const auto job = test::pattern(300000);

  Result<void> sent = print_to_network("127.0.0.1", listener->port(), job);

  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(received.get(), job);  // read_to_end returned: the connection was closed
  // Waits briefly for a second connection, which would mean that the job had been split or sent
  // again.
  EXPECT_FALSE(listener->accept(100ms).valid()) << "one connection per job";
}

// The brackets are required: InvalidTargetsFailBeforeAnyConnection expects a bare "::1" to be
// rejected.
TEST_F(NetworkPrinter, BracketedIpv6LoopbackIsAValidAddress) {
  auto listener = Listener::open(AF_INET6);
  if (!listener) GTEST_SKIP() << "no ::1 on this machine";
  auto received = receive_one(*listener);
  const auto job = test::pattern(1000);

  Result<void> sent = print_to_network("[::1]", listener->port(), job);

  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(received.get(), job);
}

TEST_F(NetworkPrinter, LargeJobToSlowReaderIsSentWhole) {
  // A small receive window and a reader that sips: send calls end on their time limit after
  // partial progress, and the write goes on from where each one stopped.
  auto listener = Listener::open(AF_INET, 16, 8192);
  ASSERT_TRUE(listener);
  auto received = receive_one(*listener, 8192, 1ms);
  // 6 MiB is 768 chunks of 8192 bytes, so with the pauses the reader takes much longer than a
  // single 250 ms limit.
  const auto job = test::pattern(6 << 20);

  Result<void> sent = print_to_network("127.0.0.1", listener->port(), job, {1s, 250ms, 1s});

  ASSERT_TRUE(sent.ok()) << sent.error();
  auto got = received.get();
  // Compared before the contents, so that a job cut short is reported as two byte counts.
  ASSERT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job);
}

TEST_F(NetworkPrinter, EmptyJobAndPrinterTestConnectSendNothingAndClose) {
  auto listener = Listener::open(AF_INET);
  ASSERT_TRUE(listener);

  auto received = receive_one(*listener);
  // A job without bytes still connects and succeeds. It is not skipped, so an unreachable printer
  // would be noticed.
  Result<void> sent = print_to_network("127.0.0.1", listener->port(), {});
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_TRUE(received.get().empty());

  // A future gives its value once, so the second connection needs a new reader.
  received = receive_one(*listener);
  Result<void> tested = test_network_printer("127.0.0.1", listener->port());
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_TRUE(received.get().empty());
}

TEST_F(NetworkPrinter, RefusedPortGivesSystemText) {
  std::uint16_t port = 0;
  // The port is bound but not listening, so connecting is refused, and holding the socket open
  // keeps other programs from taking the port. It must stay in scope until both calls are done.
  Fd closed = test::bound_not_listening(port);
  ASSERT_TRUE(closed.valid());
  const std::string want = "No se pudo conectar a 127.0.0.1:" + std::to_string(port) +
                           ": Connection refused (os error 111)";
  const std::uint8_t byte = 0x1B;

  Result<void> sent = print_to_network("127.0.0.1", port, {&byte, 1});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), want);

  Result<void> tested = test_network_printer("127.0.0.1", port);
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error(), want);
}

TEST_F(NetworkPrinter, PortZeroParsesThenFailsWithSystemText) {
  const std::uint8_t byte = 0x1B;
  Result<void> sent = print_to_network("127.0.0.1", 0, {&byte, 1}, kShort);
  ASSERT_FALSE(sent.ok());
  // Port 0 is valid syntax, so the failure comes from the system and not from the address check.
  // The pattern leaves the system's wording and number open.
  EXPECT_THAT(sent.error(), MatchesRegex("No se pudo conectar a 127\\.0\\.0\\.1:0: [A-Za-z ]+ "
                                         "\\(os error [0-9]+\\)"));
}

TEST_F(NetworkPrinter, InvalidTargetsFailBeforeAnyConnection) {
  struct Case {
    std::string address;
    std::uint16_t port;
  };
  // Addresses must be literal: names are not looked up, not even localhost. Surrounding spaces, a
  // port already in the address, a leading zero and an IPv6 zone are rejected too. The last row
  // combines a name with port 0 to show that the syntax check comes first.
  const Case cases[] = {
      {"printer.local", 9100},     {"::1", 9100},       {" 192.168.1.50", 9100},
      {"192.168.1.50:9100", 9100}, {"localhost", 9100}, {"", 9100},
      {"127.0.0.1 ", 9100},        {"01.2.3.4", 9100},  {"[fe80::1%eth0]", 9100},
      {"printer.invalid", 0},
  };
  const std::uint8_t byte = 0x1B;
  for (const Case& c : cases) {
    const std::string target = c.address + ":" + std::to_string(c.port);
    const std::string want = "Direccion invalida '" + target + "': invalid socket address syntax";
    Result<void> sent = print_to_network(c.address, c.port, {&byte, 1}, kShort);
    ASSERT_FALSE(sent.ok()) << target;
    EXPECT_EQ(sent.error(), want);
    Result<void> tested = test_network_printer(c.address, c.port, kShort);
    ASSERT_FALSE(tested.ok()) << target;
    EXPECT_EQ(tested.error(), want);
  }
}

TEST_F(NetworkPrinter, ConnectTimesOutWhenTheAcceptQueueIsFull) {
  auto listener = Listener::open(AF_INET, 0);
  ASSERT_TRUE(listener);
  // With the queue full, new connection attempts get no answer. The fillers must stay open until
  // both calls have returned, or room could appear in the queue.
  auto fillers = listener->fill_accept_queue();
  ASSERT_FALSE(fillers.empty()) << "could not fill the accept queue";
  // No "(os error N)" here, unlike the refused port: this text stands for the transport's own
  // limit running out.
  const std::string want = "No se pudo conectar a 127.0.0.1:" + std::to_string(listener->port()) +
                           ": connection timed out";
  const std::uint8_t byte = 0x1B;

  Result<void> sent = print_to_network("127.0.0.1", listener->port(), {&byte, 1}, kShort);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), want);

  Result<void> tested = test_network_printer("127.0.0.1", listener->port(), kShort);
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error(), want);
}

TEST_F(NetworkPrinter, SendTimesOutWhenThePrinterStopsReading) {
  // The connection is never accepted nor read: once the buffers are full no send makes progress.
  auto listener = Listener::open(AF_INET, 16, 4096);
  ASSERT_TRUE(listener);
  // 32 MiB is far more than the socket buffers hold, so the send has to block at some point.
  const auto job = test::pattern(32 << 20);

  Result<void> sent = print_to_network("127.0.0.1", listener->port(), job, kShort);

  ASSERT_FALSE(sent.ok());
  // A send that runs out of time without moving a byte reports EAGAIN, so the message carries that
  // system text instead of a timeout wording.
  EXPECT_EQ(sent.error(), "Error enviando datos a 127.0.0.1:" + std::to_string(listener->port()) +
                              ": " + os_error_text(EAGAIN));
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

TEST_F(NetworkPrinter, PeerResetMidJobIsASendError) {
  auto listener = Listener::open(AF_INET, 16, 4096);
  ASSERT_TRUE(listener);
  auto reset = std::async(std::launch::async, [&] {
    Fd connection = listener->accept(10s);
    std::vector<std::uint8_t> buffer(1 << 16);
    // Reading something first makes sure the job is under way when the reset comes. The count is
    // returned so that the test can check it.
    ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
    linger abort{1, 0};  // close with RST instead of FIN
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return n;
  });
  const auto job = test::pattern(32 << 20);

  Result<void> sent = print_to_network("127.0.0.1", listener->port(), job, {1s, 5s, 1s});

  EXPECT_GT(reset.get(), 0);
  ASSERT_FALSE(sent.ok());
  const std::string prefix =
      "Error enviando datos a 127.0.0.1:" + std::to_string(listener->port()) + ": ";
  // Which error appears depends on timing: the reset itself, or a later write to a connection
  // already broken. With SIGPIPE at its default action, getting here at all shows that the send
  // raised no signal.
  EXPECT_THAT(sent.error(),
              AnyOf(prefix + os_error_text(ECONNRESET), prefix + os_error_text(EPIPE)));
}

}  // namespace
}  // namespace norvo::printing
