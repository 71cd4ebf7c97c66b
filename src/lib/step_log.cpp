#include "lib/step_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lib/env.hpp"

namespace norvo {
namespace {

// Writes the whole buffer, retrying after signals and partial writes; gives up on any error.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path temp_dir() {
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::filesystem::path step_log_path() { return temp_dir() / "norvo-pos-debug.log"; }
std::filesystem::path crash_log_path() { return temp_dir() / "norvo-pos-crash.log"; }

std::uint64_t wall_clock_millis() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void log_step(std::string_view text) {
  std::string line = "[" + std::to_string(wall_clock_millis()) + "] ";
  line.append(text);
  line += '\n';
  try {
    std::string path = step_log_path().string();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      write_all(fd, line.data(), line.size());
      ::close(fd);
    }
  } catch (...) {
    // The step log is best effort: nothing reaches the caller.
  }
  line += '\n';
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace norvo
