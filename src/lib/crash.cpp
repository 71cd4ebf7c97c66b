#include "lib/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/step_log.hpp"

extern "C" char** environ;

namespace norvo {
namespace {

constexpr char kCrashLogName[] = "norvo-pos-crash.log";

// Writes the whole buffer, retrying after signals and partial writes. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Creates or truncates `path` and writes `content` whole. Async-signal-safe.
void replace_file(const char* path, const char* content, std::size_t size) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, content, size);
  ::close(fd);
}

// A fixed-size text buffer for the signal path, where nothing may allocate.
class FixedText {
 public:
  void add(const char* text) {
    for (; *text != '\0'; ++text) add_char(*text);
  }
  void add_uint(unsigned long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) add_char(digits[--n]);
  }
  void add_char(char c) {
    if (len_ + 1 < sizeof data_) {
      data_[len_++] = c;
    } else {
      overflow_ = true;
    }
  }
  const char* c_str() {
    data_[len_] = '\0';
    return data_;
  }
  std::size_t size() const { return len_; }
  bool overflow() const { return overflow_; }

 private:
  char data_[4096];
  std::size_t len_ = 0;
  bool overflow_ = false;
};

// The value of TMPDIR read straight from `environ`: getenv is not on the async-signal-safe list.
const char* signal_safe_tmpdir() {
  static constexpr char kKey[] = "TMPDIR=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* e = *entry;
    std::size_t i = 0;
    while (kKey[i] != '\0' && e[i] == kKey[i]) ++i;
    if (kKey[i] == '\0') return e[i] != '\0' ? e + i : nullptr;
  }
  return nullptr;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

// The crash log of a fatal signal, built in fixed buffers only.
void write_signal_crash_log(int sig) {
  FixedText path;
  const char* dir = signal_safe_tmpdir();
  path.add(dir != nullptr ? dir : "/tmp");
  path.add_char('/');
  path.add(kCrashLogName);
  if (path.overflow()) return;

  FixedText location;
  location.add(kUnknownFile);
  location.add(":0:0");
  FixedText text;
  text.add("panic: panicked at ");
  text.add(location.c_str());
  text.add(":\nfatal signal ");
  text.add_uint(static_cast<unsigned long>(sig));
  text.add(" (");
  text.add(signal_name(sig));
  text.add(")\nlocation: Some(\"");
  text.add(location.c_str());  // Needs no escaping: it holds no quote, backslash or control.
  text.add("\")\n");
  replace_file(path.c_str(), text.c_str(), text.size());
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

extern "C" void on_fatal_signal(int sig) {
  int saved_errno = errno;
  write_signal_crash_log(sig);
  // SA_RESETHAND already restored the default action; SA_NODEFER lets it take effect now.
  errno = saved_errno;
  ::raise(sig);
}

// An alternate stack so that a stack overflow of the main thread still reaches the handler.
alignas(16) char g_alt_stack[64 * 1024];

[[noreturn]] void on_terminate() noexcept {
  record_current_exception();
  std::_Exit(101);
}

}  // namespace

void fatal(std::string message, std::source_location where) {
  throw FatalError(std::move(message), where);
}

std::string crash_log_text(const std::optional<std::string>& message, const char* file,
                           unsigned line, unsigned column) {
  std::string location =
      std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
  std::string text = "panic: panicked at " + location;
  if (message) text += ":\n" + *message;
  text += "\nlocation: Some(" + norvo::quoted(location) + ")\n";
  return text;
}

void write_crash_log(const std::optional<std::string>& message, const char* file, unsigned line,
                     unsigned column) noexcept {
  try {
    std::string text = crash_log_text(message, file, line, column);
    std::string path = crash_log_path().string();
    replace_file(path.c_str(), text.data(), text.size());
  } catch (...) {
    // The crash log is best effort.
  }
}

void record_current_exception() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) {
    write_crash_log(std::nullopt, kUnknownFile, 0, 0);
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (const FatalError& e) {
    write_crash_log(e.message(), e.where().file_name(), e.where().line(), e.where().column());
  } catch (const std::exception& e) {
    write_crash_log(std::string(e.what()), kUnknownFile, 0, 0);
  } catch (...) {
    write_crash_log(std::nullopt, kUnknownFile, 0, 0);
  }
}

void install_crash_hook() {
  std::set_terminate(&on_terminate);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);  // Without it only stack overflows go unrecorded.

  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace norvo
