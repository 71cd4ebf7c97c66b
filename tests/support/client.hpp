#pragma once
// Starts the client with its own TMPDIR and XDG_DATA_HOME and a chosen environment, watches its
// step log and memory, and ends it (and the web processes below it) by PID.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

extern char** environ;

namespace norvo::test {

/// The process `root` and every process below it, from /proc (root first).
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_file(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::atoi(name.c_str()));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

/// The NUL-separated entries of /proc/PID/environ (or cmdline) as a list.
inline std::vector<std::string> proc_list(pid_t pid, const char* file) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

/// Resident memory of `pid` in KiB (VmRSS), 0 when it is gone.
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

/// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

/// Where the client's standard error goes.
enum class ClientStderr {
  file,              // `dir`/client.out, with standard output
  closed,            // not open at all (as `2>&-` leaves it)
  unread_pipe,       // a pipe, already full, that nobody reads (a launcher that never drains it)
  stopped_terminal,  // a terminal whose output is stopped (Ctrl-S) and never read
};

struct ClientEnv {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed
  ClientStderr stderr_to = ClientStderr::file;
};

/// The environment of a client run in `dir`: this process's, with TMPDIR=`dir`/tmp,
/// XDG_DATA_HOME=`dir`/data, XDG_RUNTIME_DIR=`dir`/run (0700, made here), no session bus and
/// `changes` applied, as "NAME=VALUE" entries.
inline std::vector<std::string> client_environment(const std::filesystem::path& dir,
                                                   const ClientEnv& changes) {
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["TMPDIR"] = (dir / "tmp").string();
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& [k, v] : changes.set) env[k] = v;
  for (const auto& k : changes.unset) env.erase(k);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

class Client {
 public:
  /// Starts `binary` with TMPDIR=`dir`/tmp, XDG_DATA_HOME=`dir`/data, XDG_RUNTIME_DIR=`dir`/run
  /// (0700), no session bus and `changes` applied to this process's environment; standard output
  /// and error go to `dir`/client.log. Clients of different tests are never one instance.
  Client(const std::filesystem::path& binary, const std::filesystem::path& dir,
         const ClientEnv& changes = {})
      : tmp_(dir / "tmp"), out_(dir / "client.log") {
    std::vector<std::string> entries = client_environment(dir, changes);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary.string();
    std::string out = out_.string();
    char* argv[] = {bin.data(), nullptr};
    int pipe_fds[2] = {-1, -1};
    if (changes.stderr_to == ClientStderr::unread_pipe && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      // Fill it up front: any blocking write to standard error would block at once.
      ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
      static const char kFill[4096] = {};
      while (::write(pipe_fds[1], kFill, sizeof kFill) > 0) {
      }
      ::fcntl(pipe_fds[1], F_SETFL, 0);
      unread_pipe_ = pipe_fds[0];
    }
    int pty_slave = -1;
    if (changes.stderr_to == ClientStderr::stopped_terminal &&
        ::openpty(&pty_master_, &pty_slave, nullptr, nullptr, nullptr) == 0) {
      ::fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
      ::fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
      ::tcflow(pty_slave, TCOOFF);
    }
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (changes.stderr_to == ClientStderr::closed) ::close(2);
      if (changes.stderr_to == ClientStderr::unread_pipe) ::dup2(pipe_fds[1], 2);
      if (changes.stderr_to == ClientStderr::stopped_terminal) ::dup2(pty_slave, 2);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (pty_slave >= 0) ::close(pty_slave);
  }
  ~Client() {
    stop();
    if (unread_pipe_ >= 0) ::close(unread_pipe_);
    if (pty_master_ >= 0) ::close(pty_master_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  std::filesystem::path step_log_path() const { return tmp_ / "norvo-pos-debug.log"; }
  std::filesystem::path crash_log_path() const { return tmp_ / "norvo-pos-crash.log"; }
  std::string step_log() const { return read_file(step_log_path()); }
  std::string output() const { return read_file(out_); }

  /// The step-log lines without their "[ms] " time stamps.
  std::vector<std::string> step_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(step_log());
    for (std::string line; std::getline(in, line);) {
      auto close = line.find("] ");
      lines.push_back(line.rfind('[', 0) == 0 && close != std::string::npos
                          ? line.substr(close + 2)
                          : "<no time stamp> " + line);
    }
    return lines;
  }

  bool logged(const std::string& text) const {
    for (const auto& line : step_lines()) {
      if (line == text) return true;
    }
    return false;
  }

  /// True while the client has not ended.
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

  /// The wait status once the client has ended within `limit`, otherwise nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until(
        [this] {
          if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
          return exited_;
        },
        limit);
    if (!exited_) return std::nullopt;
    return status_;
  }

  /// The first web process below the client (by PID, from its command line), or -1.
  pid_t web_process() const {
    for (pid_t p : process_tree(pid_)) {
      if (p == pid_) continue;
      auto cmd = proc_list(p, "cmdline");
      if (!cmd.empty() && cmd[0].find("WebKitWebProcess") != std::string::npos) return p;
    }
    return -1;
  }

  long rss_kib_of_client() const { return rss_kib(pid_); }
  long tree_rss_kib() const {
    long total = 0;
    for (pid_t p : process_tree(pid_)) total += rss_kib(p);
    return total;
  }

  /// SIGTERM to the client, SIGKILL after 3 s; web processes left behind get SIGKILL by PID.
  void stop() {
    if (pid_ <= 0 || exited_) return;
    auto tree = process_tree(pid_);
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::milliseconds(3000))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 1; i < tree.size(); ++i) {
      auto cmd = proc_list(tree[i], "cmdline");
      if (!cmd.empty() && cmd[0].find("WebKit") != std::string::npos) ::kill(tree[i], SIGKILL);
    }
  }

 private:
  std::filesystem::path tmp_;
  std::filesystem::path out_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  int unread_pipe_ = -1;  // read end held open and never read
  int pty_master_ = -1;   // the stopped terminal's other side, held open and never read
  int status_ = 0;
  bool exited_ = false;
};

/// One line of the client's step log: milliseconds since start and the text.
struct LogLine {
  std::uint64_t ms;
  std::string text;
};

/// The lines of a step log written as "[MS] TEXT"; other lines are skipped.
inline std::vector<LogLine> read_step_log(const std::filesystem::path& path) {
  std::vector<LogLine> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
    out.push_back({std::stoull(line.substr(1, close - 1)), line.substr(close + 2)});
  }
  return out;
}

}  // namespace norvo::test
