#pragma once
// Standard input, output and error as the process starts: they must be open before anything
// else opens a file or a connection.

#include "lib/result.hpp"

namespace norvo {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that the next file or
/// connection the process opens never takes the place of a standard stream (a log line written to
/// "standard error" would otherwise land in it). Call first thing in main.
/// The error names the descriptor that could not be opened.
Result<void> open_closed_standard_streams();

}  // namespace norvo
