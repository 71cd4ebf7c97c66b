// The real default idle limit: a client that goes silent has its job ended after 10 seconds.

#include "printer_process.hpp"

namespace norvo::virtual_printer::test_support {
namespace {

TEST(VirtualPrinterSlow, ASilentClientsJobEndsAfterTheDefaultTenSeconds) {
  TempDir dir;
  Printer p({"--listen", "127.0.0.1:0", "--out", dir.path.string(), "--once"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int fd = connect_to(port);
  send_all(fd, {'z', 0x0A});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_exit(9s).has_value());  // still waiting for more data
  EXPECT_EQ(p.wait_exit(6s), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);  // the printer may have read the bytes just before `start`
  ::close(fd);
  EXPECT_EQ(read_file(dir.path / "job-1.bin"), (Bytes{'z', 0x0A}));
}

}  // namespace
}  // namespace norvo::virtual_printer::test_support
