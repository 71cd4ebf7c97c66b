/*
 * Writes and reads single job files inside a folder. Writing goes through the shared
 * replace_file() and reports failures with the target path. Reading opens the file once and does
 * its checks on that open descriptor, so the file that was checked is the file that is read.
 */
#include "job_files.hpp"

#include "lib/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace norvo::virtual_printer {

Result<void> replace_file(const std::filesystem::path& dir, const std::string& name,
                          std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target = dir / name;
  // Receipts carry customer data: the owner's alone. A test printer's files need no flush.
  auto written = norvo::replace_file(
      target, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0600, false);
  if (!written) return err("cannot write " + target.string() + ": " + written.error());
  return ok();
}

Result<std::string> read_file_nofollow(const std::filesystem::path& dir, const std::string& name,
                                       std::size_t max_bytes) {
  const std::string path = (dir / name).string();
  // O_NOFOLLOW makes the open fail on a symlink at the final name, and O_NONBLOCK keeps it from
  // hanging on a FIFO before the type is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(path + ": " + std::strerror(errno));
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err(path + ": not a regular file of at most " + std::to_string(max_bytes) + " bytes");
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    // Reads may be short, so the loop goes on from done. It never asks for more than the size
    // checked above, even if the file grows meanwhile.
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank since the check ends the loop early; this drops the unfilled tail.
  out.resize(done);
  return out;
}

}  // namespace norvo::virtual_printer
