#include "lib/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/fixed_text.hpp"
#include "lib/log_place.hpp"
#include "lib/posix_io.hpp"
#include "lib/standard_streams.hpp"
#include "lib/step_log.hpp"

extern "C" char** environ;

namespace norvo {
namespace {

constexpr char kCrashLogName[] = "norvo-pos-crash.log";

// The signal path's texts: nothing may allocate there.
using SignalText = FixedTextBuffer<4096>;

// Writes `content` to a new private file beside `path` and renames it over `path`, so that a
// symbolic link or another user's file planted at `path` is replaced (or left alone when the
// directory does not allow that), never written through. Returns true when the file is in place.
// Async-signal-safe.
bool replace_file(const char* path, const char* content, std::size_t size) {
  SignalText temp;
  temp.add(path);
  temp.add_char('.');
  temp.add_uint(static_cast<unsigned long>(::getpid()));
  temp.add(".tmp");
  if (!temp.ok()) return false;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(temp.c_str());  // left by an earlier crash of a process with our PID
    fd = ::open(temp.c_str(), kFlags, 0600);
  }
  if (fd < 0) return false;
  const bool written = write_all_raw(fd, content, size);
  ::close(fd);
  if (written && ::rename(temp.c_str(), path) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

// Writes the crash log of directory `dir`. When another user holds its usual place the log goes
// to this user's private folder beside it, and one line on standard error says where (or that it
// could not be written): otherwise the crash would be lost without a word. Async-signal-safe.
void write_crash_log_in(const char* dir, const char* content, std::size_t size) {
  char path[PATH_MAX];
  const LogPlaceKind kind = choose_log_place(dir, kCrashLogName, path, sizeof path);
  if (kind == LogPlaceKind::usual) {
    replace_file(path, content, size);
    return;
  }
  const bool written = kind == LogPlaceKind::private_dir && replace_file(path, content, size);
  SignalText line;
  if (written) {
    line.add("crash log written to ");
    line.add(path);
    line.add(" (");
  } else {
    line.add("crash log not written: no private folder of this user could take it (");
  }
  line.add(dir);
  line.add_char('/');
  line.add(kCrashLogName);
  line.add(" belongs to another user)\n");
  write_stderr_nonblocking(std::string_view(line.c_str(), line.size()));
}

// The value of `key` ("NAME=") read straight from `environ`, nullptr when unset or empty: getenv
// is not on the async-signal-safe list.
const char* signal_safe_env(const char* key) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* e = *entry;
    std::size_t i = 0;
    while (key[i] != '\0' && e[i] == key[i]) ++i;
    if (key[i] == '\0') return e[i] != '\0' ? e + i : nullptr;
  }
  return nullptr;
}

// log_dir() with async-signal-safe calls only.
const char* signal_safe_log_dir() {
  if (const char* tmpdir = signal_safe_env("TMPDIR=")) return tmpdir;
  if (const char* runtime = signal_safe_env("XDG_RUNTIME_DIR=")) {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  return "/tmp";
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
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

// The crash log of a fatal signal, built in fixed buffers only.
void write_signal_crash_log(int sig) {
  SignalText location;
  location.add(kUnknownFile);
  location.add(":0:0");
  SignalText text;
  text.add("panic: panicked at ");
  text.add(location.c_str());
  text.add(":\nfatal signal ");
  text.add_uint(static_cast<unsigned long>(sig));
  text.add(" (");
  text.add(signal_name(sig));
  text.add(")\nlocation: Some(\"");
  text.add(location.c_str());  // Needs no escaping: it holds no quote, backslash or control.
  text.add("\")\n");
  write_crash_log_in(signal_safe_log_dir(), text.c_str(), text.size());
}

// SIGILL and SIGTRAP are how the web engine ends a process it cannot go on in (a failed
// allocation, a broken assertion): its crashes are recorded too.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

extern "C" void on_fatal_signal(int sig) {
  int saved_errno = errno;
  write_signal_crash_log(sig);
  // The default action is set and the signal let through here, not left to SA_RESETHAND and
  // SA_NODEFER: a library's handler installed over this one and calling it (the web engine's
  // does) runs with the signal blocked and its own action in place, and a raise would bring the
  // signal back to it, over and over, instead of ending the process.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t only_this;
  ::sigemptyset(&only_this);
  ::sigaddset(&only_this, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

constexpr std::size_t kSignalStackSize = 64 * 1024;

// The main thread's alternate stack, so that its stack overflow still reaches the handler.
alignas(16) char g_alt_stack[kSignalStackSize];

struct sigaction fatal_signal_action() {
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  return action;
}

[[noreturn]] void on_terminate() noexcept {
  record_current_exception();
  std::_Exit(101);
}

void install_main_signal_stack() {
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);  // Without it only stack overflows go unrecorded.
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
    write_crash_log_in(log_dir().c_str(), text.data(), text.size());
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
  install_main_signal_stack();

  const struct sigaction action = fatal_signal_action();
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

std::vector<std::string> reinstall_crash_hook_if_replaced() {
  std::vector<std::string> restored;
  const struct sigaction ours = fatal_signal_action();
  for (int sig : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool in_force = (current.sa_flags & SA_SIGINFO) == 0 &&
                          current.sa_handler == &on_fatal_signal &&
                          (current.sa_flags & SA_ONSTACK) != 0;
    if (in_force) continue;
    ::sigaction(sig, &ours, nullptr);
    restored.emplace_back(signal_name(sig));
  }
  return restored;
}

void log_crash_hook_check() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0)
    install_main_signal_stack();
  std::vector<std::string> restored = reinstall_crash_hook_if_replaced();
  if (restored.empty()) return;
  std::string names;
  for (const std::string& name : restored) names += (names.empty() ? "" : ", ") + name;
  log_step("crash hook restored for " + names + " (another handler had replaced it)");
}

SignalStack::SignalStack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED)
    return;  // Without it only this thread's stack overflow goes unrecorded.
  stack_t alt{};
  alt.ss_sp = memory;
  alt.ss_size = kSignalStackSize;
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(memory, kSignalStackSize);
    return;
  }
  memory_ = memory;
  size_ = kSignalStackSize;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

}  // namespace norvo
