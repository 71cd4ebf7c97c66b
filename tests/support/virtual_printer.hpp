#pragma once
// The norvo-virtual-printer binary as a child process with its standard output read line by
// line, and the loopback client side of its tests: connect, send a job, read the files back.
// The binary is taken from NORVO_BIN_DIR, which norvo_unit_test defines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "lib/posix_io.hpp"

namespace norvo::test {

/// The virtual printer process; its standard output (and, if asked, standard error) read line by
/// line. Ended by PID (SIGTERM) at the end unless it ended by itself.
class VirtualPrinter {
 public:
  /// `with_stderr`: the child's standard error lines are read with its standard output.
  explicit VirtualPrinter(std::vector<std::string> args, bool with_stderr = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string binary = std::string(NORVO_BIN_DIR) + "/norvo-virtual-printer";
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (with_stderr) ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = Fd(fds[0]);
  }
  ~VirtualPrinter() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  /// The next output line, or nullopt after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// The port from the first line, "listening on 127.0.0.1:PORT"; -1 without it.
  int port() { return port_after("listening on 127.0.0.1:"); }

  /// The port of the live view from its line, "live view on http://127.0.0.1:PORT/".
  int http_port() { return port_after("live view on http://127.0.0.1:"); }

  /// The exit status once the process ends by itself (128 + signal when a signal ended it), or
  /// nullopt after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int status = 0;
    wait_until(
        [&] {
          if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return exited_;
        },
        limit);
    if (!exited_) return std::nullopt;
    return status_;
  }

 private:
  int port_after(const std::string& prefix) {
    auto l = line();
    if (!l || l->rfind(prefix, 0) != 0) return -1;
    return std::atoi(l->c_str() + l->rfind(':') + 1);
  }

  pid_t pid_ = -1;
  Fd out_;
  bool exited_ = false;
  int status_ = 0;
  std::string buf_;
};

/// A TCP connection to 127.0.0.1:`port`, or -1.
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
inline void send_bytes(int fd, const std::vector<std::uint8_t>& b) {
  (void)norvo::send_all(fd, b.data(), b.size());
}

/// One job on its own connection, closed after the last byte.
inline void send_job(int port, const std::vector<std::uint8_t>& b) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_bytes(fd, b);
  ::close(fd);
}

/// The bytes of the file at `p` (empty when it cannot be read).
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace norvo::test
