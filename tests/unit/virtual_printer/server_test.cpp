// The real norvo-virtual-printer binary on a loopback port: jobs in over TCP, files out.

#include "printer_process.hpp"

namespace norvo::virtual_printer::test_support {
namespace {

TEST(VirtualPrinterServer, OneJobOverTcpIsKeptAsBytesAndAsA576DotPng) {
  TempDir dir;
  Printer p({"--listen", "127.0.0.1:0", "--out", dir.path.string(), "--once"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  // A reachability test connects and closes without data: no job, and --once keeps waiting.
  ::close(connect_to(port));
  const auto empty = p.line();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rfind("connection from 127.0.0.1:", 0), 0u) << *empty;
  EXPECT_NE(empty->find("no data, no job"), std::string::npos) << *empty;

  const Bytes job = sample_job();
  send_job(port, job);
  EXPECT_EQ(p.line(), "job 1: " + std::to_string(job.size()) + " bytes -> job-1.png");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(read_file(dir.path / "job-1.bin"), job);
  const Bytes png = read_file(dir.path / "job-1.png");
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), 576u);
  EXPECT_GT(be32(png, 20), 100u);
  EXPECT_FALSE(fs::exists(dir.path / "job-1.png.part"));
}

TEST(VirtualPrinterServer, ExistingReceiptsAreNeverOverwritten) {
  TempDir dir;
  std::ofstream(dir.path / "job-1.bin") << "old";
  std::ofstream(dir.path / "job-2.png") << "old";
  Printer p({"--listen", "127.0.0.1:0", "--out", dir.path.string(), "--width", "384"});
  const int port = p.port();
  ASSERT_GT(port, 0);
  send_job(port, {'a', 0x0A});
  EXPECT_EQ(p.line(), "job 3: 2 bytes -> job-3.png");
  send_job(port, {'b', 0x0A});
  EXPECT_EQ(p.line(), "job 4: 2 bytes -> job-4.png");
  EXPECT_EQ(read_file(dir.path / "job-1.bin"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(read_file(dir.path / "job-4.bin"), (Bytes{'b', 0x0A}));
  EXPECT_EQ(be32(read_file(dir.path / "job-3.png"), 16), 384u);
}

TEST(VirtualPrinterServer, StuckAndOversizedClientsEndTheirJobAtTheLimits) {
  TempDir dir;
  // A client that sends and then goes silent without closing.
  {
    Printer p({"--listen", "127.0.0.1:0", "--out", (dir.path / "idle").string(), "--once",
               "--idle-ms", "300"});
    const int port = p.port();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    send_all(fd, {'A', 'B', 0x0A});
    EXPECT_EQ(p.wait_exit(5s), 0);
    ::close(fd);
    EXPECT_EQ(read_file(dir.path / "idle" / "job-1.bin"), (Bytes{'A', 'B', 0x0A}));
  }
  // A client that sends far more than the cap.
  {
    Printer p({"--listen", "127.0.0.1:0", "--out", (dir.path / "big").string(), "--once",
               "--max-bytes", "1000"});
    const int port = p.port();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    std::thread sender([fd] { send_all(fd, Bytes(200000, 'x')); });
    EXPECT_EQ(p.wait_exit(5s), 0);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(read_file(dir.path / "big" / "job-1.bin").size(), 1000u);
    EXPECT_TRUE(fs::exists(dir.path / "big" / "job-1.png"));
  }
}

TEST(VirtualPrinterServer, ALongJobDoesNotBlockOtherConnections) {
  TempDir dir;
  Printer p({"--listen", "127.0.0.1:0", "--out", dir.path.string()});
  const int port = p.port();
  ASSERT_GT(port, 0);
  const int slow = connect_to(port);
  send_all(slow, {'s', 'l', 'o', 'w'});
  send_job(port, {'q', 'u', 'i', 'c', 'k', 0x0A});
  EXPECT_EQ(p.line(), "job 1: 6 bytes -> job-1.png");
  send_all(slow, {0x0A});
  ::close(slow);
  EXPECT_EQ(p.line(), "job 2: 5 bytes -> job-2.png");
  EXPECT_EQ(read_file(dir.path / "job-2.bin"), (Bytes{'s', 'l', 'o', 'w', 0x0A}));
}

TEST(VirtualPrinterServer, RefusesAListenAddressThatIsNotNumeric) {
  for (const char* bad : {"localhost:9100", "127.0.0.1", "127.0.0.1:70000", "::1:9100"}) {
    Printer p({"--listen", bad, "--out", "/nonexistent-unused"});
    EXPECT_EQ(p.wait_exit(), 1) << bad;
  }
}

}  // namespace
}  // namespace norvo::virtual_printer::test_support
