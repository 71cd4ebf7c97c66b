#pragma once
// Where each ESC/POS command ends: the printer's framing of the byte stream, shared by the
// interpreter and by the status scanner that reads a job while it arrives.

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvo::virtual_printer {

/// The extent of the command (or text byte) at the start of `b`: `complete` is false when the
/// bytes end inside it, and `length` is then all of them.
struct Frame {
  std::size_t length = 1;
  bool complete = true;
};
Frame frame_command(std::span<const std::uint8_t> b);

}  // namespace norvo::virtual_printer
