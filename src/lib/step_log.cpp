#include "lib/step_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "lib/env.hpp"
#include "lib/log_place.hpp"
#include "lib/posix_io.hpp"
#include "lib/standard_streams.hpp"

namespace norvo {
namespace {

void append_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (code >= 16) out += kHex[code >> 4];
  out += kHex[code & 15];
  out += '}';
}

// Appends `text` with control characters escaped; quotes and backslashes too when `quoting`.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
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
}

// Reads `size` bytes at `offset`; fewer when the file is shorter.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

constexpr std::string_view kCutLineText = "... [step log cut: ";

// Rewrites the file open on `fd` (of `size` bytes) as its first lines, a line telling what was
// cut, and its latest lines.
void cut_middle(int fd, std::uint64_t size, std::uint64_t max_bytes) {
  std::string head = read_at(fd, 0, static_cast<std::size_t>(std::min(size, max_bytes / 8)));
  head.resize(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1);
  // Keep one cut line: an earlier one ends the start-up part.
  if (auto earlier = head.find(kCutLineText); earlier != std::string::npos) {
    auto line_start = head.rfind('\n', earlier);
    head.resize(line_start == std::string::npos ? 0 : line_start + 1);
  }
  const std::uint64_t tail_size = std::min<std::uint64_t>(max_bytes / 2, size - head.size());
  std::string tail = read_at(fd, size - tail_size, static_cast<std::size_t>(tail_size));
  auto first_break = tail.find('\n');
  tail.erase(0, first_break == std::string::npos ? tail.size() : first_break + 1);
  const std::uint64_t cut = size - head.size() - tail.size();
  std::string rewritten = head;
  rewritten += step_log_line(wall_clock_millis(),
                             std::string(kCutLineText) + std::to_string(cut) + " bytes]");
  rewritten += tail;
  // pwrite ignores the offset on a descriptor opened for appending.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
  std::size_t done = 0;
  while (done < rewritten.size()) {
    ssize_t n =
        ::pwrite(fd, rewritten.data() + done, rewritten.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  [[maybe_unused]] int truncated = ::ftruncate(fd, static_cast<off_t>(rewritten.size()));
}

// Opens `path` for appending, private to this user; -1 when it cannot be (or must not be) used.
int open_private_for_append(const std::filesystem::path& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;  // read to cut
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link at the log's place: replace the link, never write through it.
    if (::unlink(path.c_str()) != 0) return -1;
    fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

constexpr char kStepLogName[] = "norvo-pos-debug.log";

// The copy of the step log on standard error, which never waits (a stopped terminal or a pipe
// nobody reads takes nothing): lines it cannot take are counted, and the count is written once
// standard error takes lines again.
class StderrCopy {
 public:
  void write(std::string_view line) {
    if (dropped_ > 0) {
      std::string note = cut_ ? "\n" : "";
      note += step_log_line(wall_clock_millis(), "... [" + std::to_string(dropped_) +
                                                     " step-log lines not copied to standard "
                                                     "error]");
      note += '\n';
      if (!write_whole(note)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!write_whole(line)) ++dropped_;
  }

 private:
  // False when not all of `text` went out; a line cut half way is ended before the next write.
  bool write_whole(std::string_view text) {
    const std::size_t n = copy_to_stderr(text);
    if (n == text.size()) {
      cut_ = false;
      return true;
    }
    if (n > 0) cut_ = true;
    return false;
  }

  std::uint64_t dropped_ = 0;
  bool cut_ = false;
};

}  // namespace

std::filesystem::path temp_dir() {
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::filesystem::path log_dir_from(const std::optional<std::string>& tmpdir,
                                   const std::optional<std::string>& runtime_dir) {
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  std::error_code ec;
  if (runtime_dir && !runtime_dir->empty() && std::filesystem::is_directory(*runtime_dir, ec))
    return *runtime_dir;
  return "/tmp";
}

std::filesystem::path log_dir() {
  return log_dir_from(get_env("TMPDIR"), get_env("XDG_RUNTIME_DIR"));
}

std::filesystem::path step_log_path() {
  return log_place(log_dir(), kStepLogName).path;
}
std::filesystem::path crash_log_path() {
  return log_place(log_dir(), "norvo-pos-crash.log").path;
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
  // Appended piece by piece: "[" + std::string&& trips a false -Wrestrict in GCC 12 at -O3.
  const std::string stamp = std::to_string(millis);
  std::string line;
  line.reserve(stamp.size() + text.size() + 4);
  line += '[';
  line += stamp;
  line += "] ";
  line.append(text);
  line += '\n';
  return line;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string log_safe_text(std::string_view text, std::size_t max) {
  std::size_t keep = text.size();
  if (keep > max) {
    keep = max;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  }
  std::string out;
  append_escaped(out, text.substr(0, keep), false);
  if (keep < text.size()) out += "... [cut " + std::to_string(text.size() - keep) + " bytes]";
  return out;
}

bool append_private_log_line(const std::filesystem::path& path, std::string_view line,
                             std::uint64_t max_bytes) noexcept {
  try {
    int fd = open_private_for_append(path);
    if (fd < 0) return false;
    const bool written = write_all_raw(fd, line.data(), line.size());
    struct stat st {};
    if (written && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
      cut_middle(fd, static_cast<std::uint64_t>(st.st_size), max_bytes);
    ::close(fd);
    return written;
  } catch (...) {
    return false;  // out of memory while cutting: the line itself was written or not
  }
}

void log_step(std::string_view text) noexcept {
  // One writer at a time: the size bound rewrites the file, and the stderr copy counts drops.
  // Never destroyed: the heartbeat thread may still log while the process exits.
  static std::mutex& writing = *new std::mutex;
  static StderrCopy& stderr_copy = *new StderrCopy;
  static std::filesystem::path& announced = *new std::filesystem::path;
  try {
    std::vector<std::string> lines{step_log_line(wall_clock_millis(), log_safe_text(text))};
    const std::filesystem::path dir = log_dir();
    const LogPlace place = log_place(dir, kStepLogName);
    std::lock_guard lock(writing);
    if (place.kind != LogPlaceKind::usual && place.path != announced) {
      // Said once per place, after the line itself so that the boot banner stays the first line.
      const std::string head =
          std::string(kStepLogName) + " in " + dir.string() + " belongs to another user";
      lines.push_back(step_log_line(
          wall_clock_millis(),
          log_safe_text(place.kind == LogPlaceKind::private_dir
                            ? head + "; this user's step log is " + place.path.string()
                            : head + " and " + private_log_dir(dir).string() +
                                  " is not a private folder of this user; the step log goes "
                                  "to standard error only")));
      announced = place.path;
    } else if (place.kind == LogPlaceKind::usual) {
      announced.clear();
    }
    for (std::string& line : lines) {
      if (place.kind != LogPlaceKind::none)
        append_private_log_line(place.path, line, kStepLogMaxBytes);
      line += '\n';
      stderr_copy.write(line);
    }
  } catch (...) {
    // The step log is best effort: out of memory loses the line, nothing reaches the caller.
  }
}

}  // namespace norvo
