#pragma once
// The start-up step log ("norvo-pos-debug.log" in the temporary directory) and its helpers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvo {

/// Appends "[ms] text\n" to the step log (one open/write/close) and copies it to standard error
/// followed by an empty line. Never fails towards the caller; callable from any thread.
void log_step(std::string_view text);

/// $TMPDIR when set, otherwise /tmp; looked up on every call.
std::filesystem::path temp_dir();
std::filesystem::path step_log_path();
std::filesystem::path crash_log_path();

/// Milliseconds since 1970-01-01 UTC of the wall clock; 0 for a clock before 1970.
std::uint64_t wall_clock_millis();

/// The text between double quotes with a backslash before `"` and `\`, control characters escaped.
std::string quoted(std::string_view text);

}  // namespace norvo
