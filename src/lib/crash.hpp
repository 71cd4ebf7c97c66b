#pragma once
// Fatal errors and the crash log ("norvo-pos-crash.log" in the log directory).

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

/// The one exception type that travels: a fatal error of the start-up path.
class FatalError : public std::exception {
 public:
  FatalError(std::optional<std::string> message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_ ? message_->c_str() : "fatal"; }
  const std::optional<std::string>& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::optional<std::string> message_;
  std::source_location where_;
};

/// The file name written for failures that carry no location (foreign exceptions, signals); their
/// line and column are 0.
inline constexpr const char* kUnknownFile = "<unknown>";

/// Throws a FatalError; thread entries catch it, write the crash log and end the thread (the
/// process with status 101 on the main thread).
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

/// Installs the process-wide crash hook: std::terminate and the fatal signals SIGSEGV, SIGABRT,
/// SIGBUS, SIGFPE, SIGILL and SIGTRAP write the crash log. The terminate path then exits with
/// status 101; a signal is re-raised with its default action.
void install_crash_hook();

/// Puts the crash hook back on every fatal signal whose action is no longer ours (a library may
/// install its own once its threads run). Returns the names of the signals it had to restore,
/// empty when the hook was still in force.
std::vector<std::string> reinstall_crash_hook_if_replaced();

/// Calls reinstall_crash_hook_if_replaced on the main thread (and gives it back its alternate
/// stack if it lost it); writes a step-log line naming the signals only when it restored any.
void log_crash_hook_check();

/// An alternate signal stack for the calling thread while it lives, so that a stack overflow
/// still reaches the fatal-signal handler. Does nothing when the thread already has one.
class SignalStack {
 public:
  SignalStack() noexcept;
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

/// The crash-log content for a fatal error with an optional text message.
std::string crash_log_text(const std::optional<std::string>& message, const char* file,
                           unsigned line, unsigned column);

/// Writes the crash log (a new file of mode 0600 renamed over the old one, so a symbolic link at
/// its place is replaced, never followed); failures are dropped.
void write_crash_log(const std::optional<std::string>& message, const char* file, unsigned line,
                     unsigned column) noexcept;

/// Writes the crash log for the exception being handled: a FatalError with its text and
/// location, another std::exception with its what(), anything else without a message.
/// Call only inside a catch block.
void record_current_exception() noexcept;

/// Runs a thread's entry: a fatal error (or any exception) is recorded in the crash log and ends
/// the body. Returns true when the body returned normally.
template <class F>
bool guarded_thread_body(F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // Thread cancellation must finish unwinding.
  } catch (...) {
    record_current_exception();
    return false;
  }
}

/// Runs the main thread's body and returns its exit code; a fatal error (or any exception) is
/// recorded in the crash log and the process exits with status 101.
template <class F>
int guarded_main(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    record_current_exception();
    std::_Exit(101);
  }
}

}  // namespace norvo
