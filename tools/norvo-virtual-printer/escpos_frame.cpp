/*
 * Works out how many bytes a command takes by reading its prefix, its second byte and any length
 * fields, without executing anything. frame_command picks the helper for the prefix, the helper
 * computes the total length, and need compares that total with the bytes at hand. A helper checks
 * that a length field is present before reading it, so an early cut gives an incomplete frame
 * instead of a read past the end. Nothing is remembered between calls.
 */
#include "escpos_frame.hpp"

#include <algorithm>

#include "escpos_bytes.hpp"

namespace norvo::virtual_printer {
namespace {

using namespace detail;

// n counts from b[0], prefix included, and may exceed the span: callers pass the announced length
// unchecked.
Frame need(std::span<const std::uint8_t> b, std::size_t n) {
  return n <= b.size() ? Frame{n, true} : Frame{b.size(), false};
}

/// Up to and including the NUL that ends a parameter list, at most `max` bytes after `from`.
Frame nul_terminated(std::span<const std::uint8_t> b, std::size_t from, std::size_t max) {
  // For ESC D this scans b[2] to b[34], 32 stops and the NUL; with no NUL there the frame ends
  // after 35 bytes and counts as complete.
  const std::size_t end = std::min(b.size(), from + max + 1);
  for (std::size_t i = from; i < end; ++i) {
    if (b[i] == 0) return {i + 1, true};
  }
  return end == from + max + 1 ? Frame{end, true} : Frame{b.size(), false};
}

Frame frame_esc(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  switch (c) {
    case '@':
    case '2':
    case '<':
    case 'i':
    case 'm':
    case 'S':
    case 'L':
    case 0x0C:
      return need(b, 2);
    case ' ':
    case '!':
    case '%':
    case '-':
    case '3':
    case '=':
    case '?':
    case 'E':
    case 'G':
    case 'J':
    case 'K':
    case 'M':
    case 'R':
    case 'T':
    case 'U':
    case 'V':
    case 'a':
    case 'd':
    case 'e':
    case 'r':
    case 't':
    case 'u':
    case 'v':
    case '{':
    case 'F':
    case 'I':
      return need(b, 3);
    case 'c':  // ESC c 3 n, ESC c 4 n, ESC c 5 n
      return need(b, 4);
    case '$':
    case '\\':
    case 'B':
      return need(b, 4);
    case 'p':
      return need(b, 5);
    case 'W':
      return need(b, 10);
    case '*': {  // ESC * m nL nH d1...dk
      if (b.size() < 5) return need(b, 5);
      // Modes below 32 send one byte per column, the others three: m = 33 with 100 columns is 5 +
      // 300 = 305 bytes.
      return need(b, 5 + u16_at(b, 3) * (b[2] < 32 ? 1 : 3));
    }
    case 'D':
      return nul_terminated(b, 2, 32);
    case '(':  // ESC ( x pL pH ...
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    case '&': {  // ESC & y c1 c2 [x d1...d(y*x)]...
      if (b.size() < 5) return need(b, 5);
      const std::size_t y = b[2];
      std::size_t at = 5;
      // ch is an int so that c2 = 255 still ends the loop. Each character adds a width byte and y
      // bytes per column, so y = 3 and width 12 add 37.
      for (int ch = b[3]; ch <= b[4]; ++ch) {
        if (at >= b.size()) return {b.size(), false};
        at += 1 + y * b[at];
      }
      return need(b, at);
    }
    default:
      return need(b, 2);
  }
}

Frame frame_gs(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[1];
  switch (c) {
    case ':':
      return need(b, 2);
    case '!':
    case 'B':
    case 'H':
    case 'I':
    case 'a':
    case 'b':
    case 'f':
    case 'h':
    case 'w':
    case 'r':
    case 'E':
    case '/':
    case 'T':
    case 'j':
      return need(b, 3);
    case 'L':
    case 'P':
    case 'W':
    case '$':
    case '\\':
      return need(b, 4);
    case '^':
      return need(b, 5);
    case 'V':
      if (b.size() < 3) return need(b, 3);
      return need(b, (b[2] >= 65) ? 4 : 3);
    case 'v':  // GS v 0 m xL xH yL yH d...
      if (b.size() < 8) return need(b, 8);
      return need(b, 8 + u16_at(b, 4) * u16_at(b, 6));
    case '(':  // GS ( x pL pH ...
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    case '8':  // GS 8 x p1 p2 p3 p4 ...
      if (b.size() < 7) return need(b, 7);
      // Low and high halves of a 32-bit length: 00 00 01 00 is 65536 data bytes.
      return need(b, 7 + (u16_at(b, 3) | (u16_at(b, 5) << 16)));
    case '*':  // GS * x y d1...d(x*y*8)
      if (b.size() < 4) return need(b, 4);
      return need(b, 4 + static_cast<std::size_t>(b[2]) * b[3] * 8);
    case 'k':
      if (b.size() < 3) return need(b, 3);
      // Types 0 to 6 end their data with a NUL; the others give its length in b[3].
      if (b[2] <= 6) return nul_terminated(b, 3, 255);
      if (b.size() < 4) return need(b, 4);
      return need(b, 4 + static_cast<std::size_t>(b[3]));
    default:
      return need(b, 2);
  }
}

Frame frame_fs(std::span<const std::uint8_t> b) {
  switch (b[1]) {
    case '.':
    case '&':
      return need(b, 2);
    case '!':
    case '-':
    case 'C':
    case 'W':
      return need(b, 3);
    case 'p':
      return need(b, 4);
    case '2':
      return need(b, 76);
    case '(':
      if (b.size() < 5) return need(b, 5);
      return need(b, 5 + u16_at(b, 3));
    default:
      return need(b, 2);
  }
}

Frame frame_dle(std::span<const std::uint8_t> b) {
  switch (b[1]) {
    case 0x04:
    case 0x05:
      return need(b, 3);
    case 0x14:
      if (b.size() < 3) return need(b, 3);
      return need(b, b[2] == 8 ? 10 : 5);
    default:
      return need(b, 2);
  }
}

}  // namespace

Frame frame_command(std::span<const std::uint8_t> b) {
  if (b.empty()) return {0, false};
  // The helpers read b[1] at once, so a lone prefix byte must stop here.
  if (b.size() < 2 && (b[0] == kEsc || b[0] == kGs || b[0] == kFs || b[0] == kDle)) {
    return {b.size(), false};
  }
  switch (b[0]) {
    case kEsc:
      return frame_esc(b);
    case kGs:
      return frame_gs(b);
    case kFs:
      return frame_fs(b);
    case kDle:
      return frame_dle(b);
    default:
      return {1, true};
  }
}

}  // namespace norvo::virtual_printer
