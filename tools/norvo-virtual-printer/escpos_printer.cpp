/*
 * Ends each job with JobEnd::Wait on one long-lived Interpreter.
 */
#include "escpos_printer.hpp"

#include "interpreter.hpp"

namespace norvo::virtual_printer {

EscposPrinter::EscposPrinter(const PrinterSettings& settings)
    : interpreter_(std::make_unique<detail::Interpreter>(settings)) {}

// Defined here because unique_ptr needs the complete Interpreter type to delete it.
EscposPrinter::~EscposPrinter() = default;

Document EscposPrinter::print(std::span<const std::uint8_t> job) {
  return interpreter_->print(job, detail::JobEnd::Wait);
}

}  // namespace norvo::virtual_printer
