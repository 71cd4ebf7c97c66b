// The real default idle limit: a client that goes silent has its job ended after 10 seconds.

#include "files.hpp"
#include "virtual_printer.hpp"

namespace norvo::virtual_printer {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Bytes = std::vector<std::uint8_t>;

TEST(VirtualPrinterSlow, ASilentClientsJobEndsAfterTheDefaultTenSeconds) {
  TempDir dir;
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--once"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int fd = connect_to(port);
  send_bytes(fd, {'z', 0x0A});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_exit(9s).has_value());  // still waiting for more data
  EXPECT_EQ(p.wait_exit(6s), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);  // the printer may have read the bytes just before `start`
  ::close(fd);
  EXPECT_EQ(read_bytes(dir.path() / "job-1.bin"), (Bytes{'z', 0x0A}));
}

// The real default idle limit of the live view: a connection that sends nothing is closed
// after 2 seconds, not before.
TEST(VirtualPrinterSlow, ASilentLiveViewConnectionIsClosedAfterTheDefaultTwoSeconds) {
  TempDir dir;
  VirtualPrinter p(
      {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--out", dir.path().string()});
  ASSERT_GT(p.port(), 0);
  const int port = p.http_port();
  ASSERT_GT(port, 0);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 8s);
  ::close(fd);
}

}  // namespace
}  // namespace norvo::virtual_printer
