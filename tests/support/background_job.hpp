#pragma once
// A program started as a shell starts a background job: in a session of its own on a new terminal
// set to `tostop`, whose foreground process group is the "shell" (a child of the test), with the
// program in a process group of its own below it. The shell reports every wait status of the
// program, stops included, since only the program's parent can see a stop.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"

namespace norvo::test {

class BackgroundJob {
 public:
  /// Starts `binary` with the environment of client_environment(`dir`, `changes`); its standard
  /// streams are the terminal, which this object reads all the time, as a terminal window does.
  BackgroundJob(const std::filesystem::path& binary, const std::filesystem::path& dir,
                const ClientEnv& changes = {}) {
    std::vector<std::string> entries = client_environment(dir, changes);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary.string();
    char* argv[] = {bin.data(), nullptr};
    int slave = -1;
    int report[2] = {-1, -1};
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
      return;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    tio.c_lflag |= TOSTOP;
    ::tcsetattr(slave, TCSANOW, &tio);
    shell_ = ::fork();
    if (shell_ == 0) {
      ::close(master_);
      ::close(report[0]);
      ::setsid();
      if (::ioctl(slave, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(slave, ::getpgrp()) != 0) ::_exit(126);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
        ::execve(bin.c_str(), argv, envp.data());
        ::_exit(127);
      }
      ::setpgid(job, job);  // both sides, so the group exists before either goes on
      [[maybe_unused]] auto n = ::write(report[1], &job, sizeof job);
      for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(job, &status, WUNTRACED);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ::_exit(0);
        n = ::write(report[1], &status, sizeof status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
      }
    }
    ::close(slave);
    ::close(report[1]);
    report_ = report[0];
    if (::read(report_, &job_, sizeof job_) != sizeof job_) job_ = -1;
    reader_ = std::thread([this] {
      char buf[4096];
      while (reading_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        shown_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~BackgroundJob() {
    if (job_ > 0 && !ended_) {
      const auto tree = process_tree(job_);
      ::kill(job_, SIGTERM);
      ::kill(job_, SIGCONT);
      if (!wait_end(std::chrono::seconds(3))) ::kill(job_, SIGKILL);
      wait_end(std::chrono::seconds(3));
      for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
    }
    if (shell_ > 0) ::waitpid(shell_, nullptr, 0);
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (report_ >= 0) ::close(report_);
    if (master_ >= 0) ::close(master_);
  }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  /// The program's PID, -1 when it could not be started.
  pid_t pid() const { return job_; }

  /// The signal that stopped the program, as reported so far; nullopt while it was never stopped.
  std::optional<int> stop_signal() {
    poll_reports(std::chrono::milliseconds(0));
    return stop_signal_;
  }

  /// What the program wrote to the terminal so far.
  std::string shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void poll_reports(std::chrono::milliseconds wait) {
    pollfd p{report_, POLLIN, 0};
    while (report_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      int status = 0;
      if (::read(report_, &status, sizeof status) != sizeof status) return;
      if (WIFSTOPPED(status) && !stop_signal_) stop_signal_ = WSTOPSIG(status);
      if (WIFEXITED(status) || WIFSIGNALED(status)) ended_ = true;
      wait = std::chrono::milliseconds(0);
    }
  }
  bool wait_end(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      poll_reports(std::chrono::milliseconds(50));
    }
    return ended_;
  }

  int master_ = -1;
  int report_ = -1;
  pid_t shell_ = -1;
  pid_t job_ = -1;
  std::optional<int> stop_signal_;
  bool ended_ = false;
  std::atomic<bool> reading_{true};
  std::thread reader_;
  std::mutex mutex_;
  std::string shown_;
};

}  // namespace norvo::test
