#pragma once
// Fatal errors and the crash log ("norvo-pos-crash.log" in the temporary directory).

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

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

/// Throws a FatalError; thread entries catch it, write the crash log and end the thread (the
/// process with status 101 on the main thread).
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

/// Installs the process-wide crash hook: std::terminate and fatal signals write the crash log.
void install_crash_hook();

/// The crash-log content for a fatal error with an optional text message.
std::string crash_log_text(const std::optional<std::string>& message, const char* file,
                           unsigned line, unsigned column);

/// Writes the crash log (create or truncate); failures are dropped.
void write_crash_log(const std::optional<std::string>& message, const char* file, unsigned line,
                     unsigned column);

}  // namespace norvo
