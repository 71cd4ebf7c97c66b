#include "lib/step_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

void append_escape(std::string& out, unsigned code) {
  char esc[16];
  std::snprintf(esc, sizeof esc, "\\u{%x}", code);
  out += esc;
}

}  // namespace

std::filesystem::path temp_dir() {
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::filesystem::path step_log_path() {
  return temp_dir() / "norvo-pos-debug.log";
}
std::filesystem::path crash_log_path() {
  return temp_dir() / "norvo-pos-crash.log";
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

std::uint64_t wall_clock_millis() {
  return millis_since_epoch(std::chrono::system_clock::now());
}

std::string step_log_line(std::uint64_t millis, std::string_view text) {
  std::string line = "[" + std::to_string(millis) + "] ";
  line.append(text);
  line += '\n';
  return line;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F (C1 controls) in UTF-8.
          append_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void log_step(std::string_view text) noexcept {
  try {
    std::string line = step_log_line(wall_clock_millis(), text);
    std::string path = step_log_path().string();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      write_all(fd, line.data(), line.size());
      ::close(fd);
    }
    line += '\n';
    write_all(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // The step log is best effort: out of memory loses the line, nothing reaches the caller.
  }
}

}  // namespace norvo
