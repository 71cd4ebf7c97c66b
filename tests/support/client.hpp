#pragma once
// Runs the client in its own TMPDIR and XDG_DATA_HOME, and ends it (and its web processes) by PID.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvo::windows::e2e {

/// The process `root` and every process below it, from /proc.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::atoi(entry.path().filename().c_str()));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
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

class ClientProcess {
 public:
  /// Starts `binary` with TMPDIR=`dir`/tmp and XDG_DATA_HOME=`dir`/data; output to
  /// `dir`/client.log.
  ClientProcess(const std::filesystem::path& binary, const std::filesystem::path& dir)
      : tmp_(dir / "tmp") {
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(dir / "data");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("TMPDIR=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0) continue;
      env.emplace_back(v);
    }
    env.push_back("TMPDIR=" + tmp_.string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = (dir / "client.log").string();
    std::string bin = binary.string();
    char* argv[] = {bin.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() { stop(); }

  pid_t pid() const { return pid_; }
  std::filesystem::path step_log() const { return tmp_ / "norvo-pos-debug.log"; }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }

  /// Waits up to `limit` for the client to end by itself; its wait status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || exited_) return -1;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
    }
    return -1;
  }

  /// Sum of VmRSS over the client and its descendants (the web processes).
  long tree_rss_kib() const {
    long total = 0;
    for (pid_t p : process_tree(pid_)) total += rss_kib(p);
    return total;
  }

  /// SIGTERM to the client, SIGKILL after 3 s, then SIGKILL to any web process left behind.
  void stop() {
    if (pid_ <= 0 || exited_) return;
    auto tree = process_tree(pid_);
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 30 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exited_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Web processes normally leave with the client; any left is ended by its own PID.
    for (std::size_t i = 1; i < tree.size(); ++i) {
      std::ifstream cmdline("/proc/" + std::to_string(tree[i]) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text.find("WebKit") != std::string::npos) ::kill(tree[i], SIGKILL);
    }
  }

 private:
  std::filesystem::path tmp_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace norvo::windows::e2e
