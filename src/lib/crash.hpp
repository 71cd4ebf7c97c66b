#pragma once
// Fatal errors and the crash log ("norvo-pos-crash.log" in the temporary directory).

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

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
/// SIGBUS and SIGFPE write the crash log. The terminate path then exits with status 101; a
/// signal is re-raised with its default action.
void install_crash_hook();

/// The crash-log content for a fatal error with an optional text message.
std::string crash_log_text(const std::optional<std::string>& message, const char* file,
                           unsigned line, unsigned column);

/// Writes the crash log (create or truncate, mode 0666 before the umask); failures are dropped.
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
