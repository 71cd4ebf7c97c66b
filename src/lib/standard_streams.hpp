#pragma once
// Standard input, output and error as the process starts (they must be open before anything else
// opens a file or a connection), and writes to standard error that never wait.

#include <cstddef>
#include <string_view>

#include "lib/result.hpp"

namespace norvo {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the next file or
/// connection the process opens never takes the place of a standard stream (a log line written to
/// "standard error" would otherwise land in it). Call first thing in main.
/// The error names the descriptor that could not be opened.
Result<void> open_closed_standard_streams();

/// Ignores SIGTTOU, so that a write to standard error on a terminal set to `tostop` never stops
/// a client started as a background job: the write goes through instead. The web processes the
/// client starts inherit the ignored signal across exec. Call first thing in main.
void never_stop_on_terminal_output();

/// Writes as much of `text` to standard error as it takes at once and never waits: a pipe or a
/// terminal (whose output may be stopped, or never read) is written through a non-blocking
/// descriptor opened on it afresh, so the flags of descriptor 2, whose open file may be shared with
/// other processes, stay as they are; a socket with MSG_DONTWAIT; a file or another device as
/// usual. Returns the number of bytes written: 0 when standard error is closed, cannot be opened
/// again (a terminal of another user) or takes nothing now. Async-signal-safe.
std::size_t write_stderr_nonblocking(std::string_view text) noexcept;

/// write_stderr_nonblocking for repeated use from any thread: keeps the descriptor it opened while
/// standard error stays the same pipe or terminal.
std::size_t copy_to_stderr(std::string_view text) noexcept;

/// Makes std::cerr write through copy_to_stderr, a line at a time, so that nothing the program
/// reports there can hold it up. Call once, early in main.
void route_cerr_through_copy_to_stderr();

}  // namespace norvo
