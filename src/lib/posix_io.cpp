/*
 * Moves whole buffers through descriptors despite short transfers and signals, and swaps a file's
 * content by renaming a finished sibling over it. Raw writes and socket sends share one loop that
 * reports through errno; the functions returning a Result turn errno into text right after the
 * failing call, before another call can change it. replace_file combines the pieces: pick a
 * temporary name, write, flush, close, rename, then clear out leftovers.
 */
#include "lib/posix_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/env.hpp"

namespace norvo {
namespace {

Error last_os_error() {
  return err(os_error_text(errno));
}

// A name in the target's directory that no other writer uses.
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::uint64_t counter = 0;
  std::uint64_t nonce = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the kernel's random pool. The
  // fallback puts the PID in the upper half, so PID 5 prints as 0000000500000000, and the counter
  // alone then separates names within the process.
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<std::uint64_t>(::getpid()) << 32;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%llu.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(nonce));
  // For "d/a.txt", PID 42 and the first call this gives "d/.a.txt.42.1.NONCE.tmp". Staying in the
  // target's directory matters because rename cannot cross file systems.
  return target.parent_path() / ("." + target.filename().string() + buf);
}

Result<void> fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  return ok();
}

// Removes the temporary files that writers killed before their rename left beside `target`
// (".NAME.PID.N.NONCE.tmp" whose PID is gone); a live writer's file stays. Best effort.
void remove_orphaned_temps(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // Skips names whose next field is no number: for target "a", the file ".a.b.7.1.NONCE.tmp"
    // belongs to "a.b", and strtol finds no digits at "b".
    if (pid <= 0 || end == nullptr || *end != '.') continue;
    // Signal 0 delivers nothing and only probes the PID. EPERM means a live process of another
    // user, so ESRCH alone permits removal.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace

namespace {

/// Calls `put(p, n)` (a write or a send) until all `size` bytes went, retrying on EINTR; false
/// with errno set when a call failed or took nothing.
template <class Put>
bool put_all(const void* data, std::size_t size, Put put) noexcept {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = put(p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A transfer of 0 bytes sets no errno, so EIO keeps callers from reporting a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all_raw(int fd, const void* data, std::size_t size) noexcept {
  return put_all(data, size, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool send_all(int fd, const void* data, std::size_t size) noexcept {
  return put_all(data, size,
                 [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

Result<void> write_all(int fd, std::string_view data) {
  if (!write_all_raw(fd, data.data(), data.size())) return last_os_error();
  return ok();
}

Result<std::string> read_all(int fd) {
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  return read_all(fd.get());
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode,
                          bool flush) {
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = temp_name(target);
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Only a name collision earns another try with a fresh name; O_EXCL ensures an existing file
    // is never opened.
    if (!fd.valid() && errno != EEXIST) return last_os_error();
  }
  if (!fd.valid()) return last_os_error();

  auto written = write_all(fd.get(), data);
  // The data must reach the disk before the rename, or a power cut could leave the new name on
  // incomplete content.
  if (written && flush && ::fsync(fd.get()) != 0) written = last_os_error();
  if (written && fd.close() != 0) written = last_os_error();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = last_os_error();
  // The error text was already taken, so unlink may change errno freely.
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  remove_orphaned_temps(target);
  return flush ? fsync_dir(target.parent_path()) : ok();
}

}  // namespace norvo
