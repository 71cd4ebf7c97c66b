#pragma once
// The start-up step log ("norvo-pos-debug.log" in the log directory) and its helpers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

/// Longest caller text a log line keeps, in bytes; the rest is replaced by a cut marker.
inline constexpr std::size_t kLoggedTextMax = 2048;

/// Size the step log is kept under: the start-up lines and the latest lines stay.
inline constexpr std::uint64_t kStepLogMaxBytes = 8u << 20;

/// Appends "[ms] text\n" to the step log (one open/write/close) and copies it to standard error
/// followed by an empty line. The text goes through log_safe_text first, so one call is one line.
/// The copy to standard error never blocks (copy_to_stderr): lines a full pipe or a stopped
/// terminal cannot take are dropped and counted in a line once it takes lines again. When another
/// user holds the step log's place, the log goes to this user's private folder (log_place) and one
/// more line names it. Never fails towards the caller; callable from any thread.
void log_step(std::string_view text) noexcept;

/// `text` cut to at most `max` bytes (never inside a UTF-8 sequence) followed by
/// "... [cut N bytes]" when longer, with control characters (C0, DEL, C1) escaped as in quoted()
/// so that it cannot start a new line or drive a terminal. Other bytes pass unchanged.
std::string log_safe_text(std::string_view text, std::size_t max = kLoggedTextMax);

/// Appends `line` to the file at `path`, private to this user: a symbolic link at `path` is
/// replaced by a new file (its target is never touched), a file of another user is left alone
/// and the line dropped, the file's mode becomes 0600. When the file grows past `max_bytes` it is
/// rewritten as its first lines (up to an eighth of `max_bytes`), one line telling how many bytes
/// were cut, and its latest lines (about half of `max_bytes`). Returns false when the line could
/// not be written. Callers serialise calls for one path.
bool append_private_log_line(const std::filesystem::path& path, std::string_view line,
                             std::uint64_t max_bytes) noexcept;

/// $TMPDIR when set and not empty, otherwise /tmp; looked up on every call.
std::filesystem::path temp_dir();

/// The directory of both logs: `tmpdir` when set and not empty, else `runtime_dir` (the per-user
/// runtime directory) when set, not empty and an existing directory, else /tmp.
std::filesystem::path log_dir_from(const std::optional<std::string>& tmpdir,
                                   const std::optional<std::string>& runtime_dir);

/// log_dir_from($TMPDIR, $XDG_RUNTIME_DIR), looked up on every call.
std::filesystem::path log_dir();

/// Where each log goes now: log_place(log_dir(), its name).path, which may create this user's
/// private folder in the log directory.
std::filesystem::path step_log_path();
std::filesystem::path crash_log_path();

/// Milliseconds since 1970-01-01 UTC of `when`; 0 for a time before 1970.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point when);

/// Milliseconds since 1970-01-01 UTC of the wall clock; 0 for a clock before 1970.
std::uint64_t wall_clock_millis();

/// One step-log line: "[" + millis + "] " + text + "\n"; the text is written unchanged (log_step
/// makes it safe first).
std::string step_log_line(std::uint64_t millis, std::string_view text);

/// The text between double quotes with a backslash before `"` and `\`, control characters escaped
/// (\t \r \n \0, others as \u{hex}); other bytes pass unchanged. Call it qualified,
/// norvo::quoted: for a std::string argument ADL would otherwise pick std::quoted.
std::string quoted(std::string_view text);

}  // namespace norvo
