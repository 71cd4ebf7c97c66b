#pragma once
// Test helpers: the norvo-virtual-printer binary as a child process, loopback clients, files.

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

namespace norvo::virtual_printer::test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline const std::string kBinary = std::string(NORVO_BIN_DIR) + "/norvo-virtual-printer";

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
  /// `with_stderr`: the child's stderr lines are read with its stdout.
  explicit Printer(std::vector<std::string> args, bool with_stderr = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (with_stderr) ::dup2(fds[1], STDERR_FILENO);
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

  /// The port of the live view from its line, "live view on http://127.0.0.1:PORT/".
  int http_port() {
    auto l = line();
    if (!l || l->rfind("live view on http://127.0.0.1:", 0) != 0) return -1;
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

inline int connect_to(int port) {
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
inline void send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline void send_job(int port, const Bytes& b) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, b);
  ::close(fd);
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes sample_job() {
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

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

}  // namespace norvo::virtual_printer::test_support
