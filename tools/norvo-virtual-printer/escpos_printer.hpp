#pragma once
// A printer that stays switched on between jobs: what one job sets (styles, code table,
// alignment, line pitch, stored graphics and symbols, barcode settings, the text encoding) is
// in force for the next until `ESC @`, and a command or line left open at the end of a job is
// completed by the bytes of the next, as on a real printer.

#include <cstdint>
#include <memory>
#include <span>

#include "escpos_document.hpp"

namespace norvo::virtual_printer {

namespace detail {
class Interpreter;
}

class EscposPrinter {
 public:
  explicit EscposPrinter(const PrinterSettings& settings);
  ~EscposPrinter();
  EscposPrinter(const EscposPrinter&) = delete;
  EscposPrinter& operator=(const EscposPrinter&) = delete;

  /// Prints one job on a new piece of paper, in the state the earlier jobs left. A command
  /// that the job's bytes end inside waits for the next job; so does a line without its line
  /// feed (the transcript says so). Never fails.
  Document print(std::span<const std::uint8_t> job);

 private:
  std::unique_ptr<detail::Interpreter> interpreter_;
};

}  // namespace norvo::virtual_printer
