#pragma once
// POSIX I/O in one place: the owner of a descriptor, whole writes and reads, and the atomic
// replacement of a file. Errors carry the system's text ("... (os error N)").

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.hpp"

namespace norvo {

/// The owner of one file descriptor (a file, a socket): closed when the owner goes.
class Fd {
 public:
  /// Takes ownership of `fd`; a negative value owns nothing.
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  /// Closes now and returns close()'s result, which may carry a delayed write error.
  int close() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
};

/// Writes every byte, retrying after signals and short writes. Calls nothing but write(2), so it
/// may run in a signal handler. False at the first error (errno tells which) or a write of 0.
bool write_all_raw(int fd, const void* data, std::size_t size) noexcept;

/// Sends every byte on a socket, retrying after signals and short sends, without raising
/// SIGPIPE when the peer has gone (MSG_NOSIGNAL). False at the first error.
bool send_all(int fd, const void* data, std::size_t size) noexcept;

/// write_all_raw with the system's error text.
Result<void> write_all(int fd, std::string_view data);

/// Reads until end of file.
Result<std::string> read_all(int fd);

/// The whole content of the file at `path` (links followed).
Result<std::string> read_file(const std::filesystem::path& path);

/// Replaces `target` with `data` atomically: a new file beside it (named
/// ".NAME.PID.N.NONCE.tmp", created with `mode` before the umask) is written, flushed to disk
/// and renamed over `target`, then the directory is flushed. A reader sees the old content or
/// the new one, never a part. On failure the temporary file is removed and `target` is
/// untouched. Temporary files left by writers that were killed before their rename are removed.
/// `flush` false skips the two flushes to disk (for files that need not survive a power cut).
Result<void> replace_file(const std::filesystem::path& target, std::string_view data,
                          mode_t mode = 0666, bool flush = true);

}  // namespace norvo
