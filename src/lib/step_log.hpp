#pragma once
// The start-up step log ("norvo-pos-debug.log" in the temporary directory) and its helpers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvo {

/// Appends "[ms] text\n" to the step log (one open/write/close) and copies it to standard error
/// followed by an empty line. Never fails towards the caller; callable from any thread.
void log_step(std::string_view text) noexcept;

/// $TMPDIR when set and not empty, otherwise /tmp; looked up on every call.
std::filesystem::path temp_dir();
std::filesystem::path step_log_path();
std::filesystem::path crash_log_path();

/// Milliseconds since 1970-01-01 UTC of `when`; 0 for a time before 1970.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point when);

/// Milliseconds since 1970-01-01 UTC of the wall clock; 0 for a clock before 1970.
std::uint64_t wall_clock_millis();

/// One step-log line: "[" + millis + "] " + text + "\n"; the text is written unchanged.
std::string step_log_line(std::uint64_t millis, std::string_view text);

/// The text between double quotes with a backslash before `"` and `\`, control characters escaped
/// (\t \r \n \0, others as \u{hex}); other bytes pass unchanged. Call it qualified,
/// norvo::quoted: for a std::string argument ADL would otherwise pick std::quoted.
std::string quoted(std::string_view text);

}  // namespace norvo
