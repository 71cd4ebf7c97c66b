/*
 * Turns ending signals into ordinary calls on a watcher thread and runs a staged shutdown from
 * there. The handler writes the signal number to a pipe as one byte; a detached thread reads it
 * and calls the callback, so locking, logging and allocation stay out of signal context. The first
 * signal fixes the exit status, stops the jobs, asks the event loop to end and tries to start a
 * timer that forces the exit. The shutdown state is shared by pointer, so detached threads can use
 * it after the object that started them has gone.
 */
#include "lib/ending.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/step_log.hpp"
#include "lib/threads.hpp"

namespace norvo {
namespace {

constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, read by the watcher thread. Set once, before the handlers.
int g_signal_pipe_write = -1;

extern "C" void on_ending_signal(int signo) {
  // The interrupted code may be about to read errno, and write can change it.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // Non-blocking: a flood of signals that fills the pipe loses only repeats.
  [[maybe_unused]] const auto n = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

void read_signals(int fd, const std::function<void(int)>& on_signal) {
  std::array<unsigned char, 64> buf{};
  for (;;) {
    // One read can return several signals: SIGTERM then SIGINT may arrive together as bytes 15 and
    // 2, giving two calls in that order.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) on_signal(buf[static_cast<std::size_t>(i)]);
  }
}

}  // namespace

std::string signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signo);
  }
}

int ending_exit_status(int signo) {
  return 128 + signo;
}

Result<void> watch_ending_signals(std::function<void(int signo)> on_signal) {
  static std::atomic<bool> watching{false};
  // The exchange tests and claims in one step, so of two simultaneous callers only one goes on.
  if (watching.exchange(true)) return err("the ending signals are already watched");
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    return err(std::string("cannot make the signal pipe: ") + std::strerror(errno));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe_write = fds[1];
  auto started = spawn_detached_thread(
      [fd = fds[0], on_signal = std::move(on_signal)] { read_signals(fd, on_signal); });
  // No handler is installed yet, so both pipe ends can be closed and the flag cleared, which lets
  // a later call try again.
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_signal_pipe_write = -1;
    watching = false;
    return err("cannot start the signal watcher: " + started.error());
  }
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Blocks the other ending signals while one is being handled, so the handler does not nest.
  for (int signo : kEndingSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kEndingSignals) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      return err("cannot catch " + signal_name(signo) + ": " + std::strerror(errno));
    }
  }
  return ok();
}

struct ClientEnding::State {
  // Guards exit_request and status; limit and end_now are set in the constructor and only read
  // afterwards.
  std::mutex mutex;
  std::stop_source stop;
  std::function<void(int)> exit_request;
  std::optional<int> status;  // set by the first ending signal
  std::chrono::milliseconds limit;
  std::function<void(int)> end_now;
};

ClientEnding::ClientEnding() : ClientEnding(Options{}) {}

ClientEnding::ClientEnding(Options options) : state_(std::make_shared<State>()) {
  state_->limit = options.limit;
  state_->end_now = options.end_now
                        ? std::move(options.end_now)
                        : std::function<void(int)>([](int status) { std::_Exit(status); });
}

std::stop_token ClientEnding::jobs() const {
  return state_->stop.get_token();
}

void ClientEnding::attach(std::function<void(int status)> exit_request) {
  std::optional<int> status;
  {
    const std::lock_guard lock(state_->mutex);
    // Storing the request and reading the status under one lock means a signal racing with attach
    // is seen either here or in on_signal, not lost between them. The call itself runs unlocked,
    // so the callback may take locks of its own.
    state_->exit_request = exit_request;
    status = state_->status;
  }
  if (status && exit_request) exit_request(*status);
}

void ClientEnding::on_signal(int signo) {
  const int status = ending_exit_status(signo);
  std::function<void(int)> exit_request;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->status) return;
    state_->status = status;
    exit_request = state_->exit_request;
  }
  const std::string name = signal_name(signo);
  log_step("ending on " + name + " (exit status " + std::to_string(status) + ")");
  // Runs the jobs' stop callbacks here, on this thread: a USB transfer is cancelled at once.
  state_->stop.request_stop();
  if (exit_request) exit_request(status);
  // Captures the shared state rather than this, which keeps it alive through the sleep.
  auto deadline = spawn_detached_thread([state = state_, name, status] {
    std::this_thread::sleep_for(state->limit);
    log_step("still running " + std::to_string(state->limit.count()) + " ms after " + name +
             ": ending now (exit status " + std::to_string(status) + ")");
    state->end_now(status);
  });
  if (!deadline) log_step("no time limit on the end after " + name + ": " + deadline.error());
}

void ClientEnding::watch() {
  // The copy shares the same State, so callbacks attached later through this object are still
  // found by the watcher.
  auto watched = watch_ending_signals([self = *this](int signo) mutable { self.on_signal(signo); });
  if (!watched) log_step("ending signals are not caught: " + watched.error());
}

}  // namespace norvo
