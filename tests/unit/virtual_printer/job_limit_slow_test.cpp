// The real default job time limit: a client trickling a byte every 2 seconds (never idle for
// the 10-second idle limit) has its job ended 30 seconds after it connected.

#include <thread>

#include "files.hpp"
#include "virtual_printer.hpp"

namespace norvo::virtual_printer {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(VirtualPrinterSlow, ATricklingClientsJobEndsAfterTheDefaultThirtySeconds) {
  TempDir dir;
  VirtualPrinter p({"--listen", "127.0.0.1:0", "--out", dir.path().string(), "--once"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int fd = connect_to(port);
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> status;
  while (!(status = p.wait_exit(2s)) && std::chrono::steady_clock::now() - start < 45s) {
    if (::send(fd, "t", 1, MSG_NOSIGNAL) != 1) break;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 36s);
  EXPECT_GE(read_bytes(dir.path() / "job-1.bin").size(), 10u);
}

}  // namespace
}  // namespace norvo::virtual_printer
