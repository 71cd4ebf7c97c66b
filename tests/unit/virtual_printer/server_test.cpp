// The real norvo-virtual-printer binary on a loopback port: jobs in over TCP, files out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string kBinary = std::string(NORVO_BIN_DIR) + "/norvo-virtual-printer";

/// A temporary directory removed at the end of the test.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vprinter-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

/// The printer process, its stdout read line by line; stopped by PID at the end.
class Printer {
 public:
  explicit Printer(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kBinary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Printer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  /// The next stdout line, or nullopt after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// The port from the first line, "listening on 127.0.0.1:PORT".
  int port() {
    auto l = line();
    if (!l || l->rfind("listening on 127.0.0.1:", 0) != 0) return -1;
    return std::atoi(l->c_str() + l->rfind(':') + 1);
  }

  /// Exit status once the process ends by itself, or nullopt after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends what the peer takes; a printer that stops reading at its size cap may reset us.
void send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void send_job(int port, const Bytes& b) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, b);
  ::close(fd);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes sample_job() {
  const std::string s =
      "\x1B@\x1B"
      "a\x01\x1B"
      "E\x01\x1D!\x10Norvo\n\x1B"
      "a\x00\x1B"
      "E\x00\x1D!\x00"
      "Caf\xC3\xA9 1,50\n\n\n\x1DV\x00";
  Bytes b(s.begin(), s.end());
  for (int i = 0; i < 300; ++i) b.push_back(static_cast<std::uint8_t>(i));  // every byte value
  return b;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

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
