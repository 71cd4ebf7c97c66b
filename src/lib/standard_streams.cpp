#include "lib/standard_streams.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "lib/env.hpp"

namespace norvo {
namespace {

enum class StderrKind { closed, socket, reopen, plain };

StderrKind stderr_kind(struct stat& st) {
  if (::fstat(STDERR_FILENO, &st) != 0) return StderrKind::closed;
  if (S_ISSOCK(st.st_mode)) return StderrKind::socket;
  if (S_ISFIFO(st.st_mode)) return StderrKind::reopen;
  termios tio{};
  if (S_ISCHR(st.st_mode) && ::tcgetattr(STDERR_FILENO, &tio) == 0) return StderrKind::reopen;
  return StderrKind::plain;
}

// A descriptor of its own on the pipe or terminal of descriptor 2. O_NOCTTY: a process without a
// controlling terminal must not take this one as its own.
int open_own_stderr() {
  return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Writes until done or until `fd` takes no more; blocks only when `fd` itself may block.
std::size_t write_some(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: a stopped terminal or a full pipe; what is left is dropped
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t send_some(std::string_view text) {
  ssize_t n;
  do {
    n = ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// std::cerr's buffer: whole lines (or what is there when the stream is flushed) go out through
// copy_to_stderr.
class NonBlockingStderrBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    pending_ += traits_type::to_char_type(c);
    if (pending_.back() == '\n') flush_locked();
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::lock_guard lock(mutex_);
    pending_.append(data, static_cast<std::size_t>(size));
    if (pending_.find('\n') != std::string::npos) flush_locked();
    return size;
  }
  int sync() override {
    std::lock_guard lock(mutex_);
    flush_locked();
    return 0;
  }

 private:
  void flush_locked() {
    copy_to_stderr(pending_);
    pending_.clear();
  }
  std::mutex mutex_;
  std::string pending_;
};

// The descriptor copy_to_stderr keeps while standard error stays the same pipe or terminal.
struct OwnStderr {
  std::mutex mutex;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace

Result<void> open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so open() returns `fd` itself.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      return err("cannot open /dev/null on descriptor " + std::to_string(fd) + ": " +
                 os_error_text(errno));
    }
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return ok();
}

void never_stop_on_terminal_output() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTTOU, &ignore, nullptr);
}

std::size_t write_stderr_nonblocking(std::string_view text) noexcept {
  const int saved_errno = errno;
  struct stat st {};
  std::size_t written = 0;
  switch (stderr_kind(st)) {
    case StderrKind::closed:
      break;
    case StderrKind::socket:
      written = send_some(text);
      break;
    case StderrKind::reopen:
      if (int fd = open_own_stderr(); fd >= 0) {
        written = write_some(fd, text);
        ::close(fd);
      }
      break;
    case StderrKind::plain:
      written = write_some(STDERR_FILENO, text);
      break;
  }
  errno = saved_errno;
  return written;
}

std::size_t copy_to_stderr(std::string_view text) noexcept {
  // Never destroyed: threads may still log while the process exits.
  static OwnStderr& own = *new OwnStderr;
  struct stat st {};
  const StderrKind kind = stderr_kind(st);
  if (kind == StderrKind::socket) return send_some(text);
  if (kind == StderrKind::plain) return write_some(STDERR_FILENO, text);
  std::lock_guard lock(own.mutex);
  if (kind == StderrKind::closed) return 0;
  if (own.fd < 0 || st.st_dev != own.dev || st.st_ino != own.ino) {
    if (own.fd >= 0) ::close(own.fd);
    own.fd = open_own_stderr();
    own.dev = st.st_dev;
    own.ino = st.st_ino;
  }
  // No reader, no /proc, or another user's terminal: nothing safe to write to.
  return own.fd >= 0 ? write_some(own.fd, text) : 0;
}

void route_cerr_through_copy_to_stderr() {
  // Never destroyed: std::cerr may be written to while the process exits.
  static NonBlockingStderrBuf& buffer = *new NonBlockingStderrBuf;
  std::cerr.rdbuf(&buffer);
}

}  // namespace norvo
