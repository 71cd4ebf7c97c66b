#pragma once
// System printers: the print queues of the system's printing service (CUPS). Jobs go to a queue
// as raw bytes; the service holds them while the printer is away and prints them when it is back.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"
#include "services/printing/cups/ipp_client.hpp"
#include "services/printing/printer_status.hpp"

namespace norvo::printing {

/// The service and the time limits of the system printer calls; defaults are the production
/// values.
struct SystemOptions {
  cups::ServiceOptions service;
  std::chrono::milliseconds finish{10000};  // how long a print waits for the queue to finish
  std::chrono::milliseconds poll{100};      // between two looks at the job while it waits
};

/// A queue as list_system_printers shows it.
nlohmann::ordered_json to_json(const cups::Queue& queue);

/// Every queue of the service; empty when no service answers.
std::vector<cups::Queue> list_system_printers(const SystemOptions& options = {});

/// What became of a job sent to a queue.
struct SystemJob {
  int id = 0;
  bool finished = false;  // the queue printed it within SystemOptions::finish
  std::string reason;     // why it still waits, in the queue's words, when not finished
};

/// "impresora del sistema 'NAME'", as the texts name a system printer.
std::string system_target(const std::string& name);

/// Sends `data` as one raw job titled `title` to the queue `name` and waits up to
/// `options.finish` for the queue to finish it.
Result<SystemJob> print_to_system(const std::string& name, const std::string& title,
                                  std::span<const std::uint8_t> data,
                                  const SystemOptions& options = {});

/// The reply of a print whose job is still waiting in the queue.
std::string waiting_text(const std::string& name, const SystemJob& job,
                         const SystemOptions& options);

/// `status` (the printer's answers, or all unknown) with what the queue says added: its state
/// reasons mapped into the record's members, and its own state in `queue`.
PrinterStatus with_queue(PrinterStatus status, const cups::Queue& queue);

/// Checks that the queue exists and takes jobs; prints nothing.
Result<std::string> test_system_printer(const std::string& name, const SystemOptions& options = {});

/// The queue's state mapped into the status record; when the queue's device is a raw TCP
/// printer (socket://ADDRESS:PORT) the printer itself is asked as a network printer is.
Result<PrinterStatus> system_printer_status(const std::string& name,
                                            const SystemOptions& options = {},
                                            const StatusTimeouts& device = {});

/// {"job":N,"printer":NAME,"state":..,"reasons":[..]} of job number `id`.
Result<nlohmann::ordered_json> system_print_job(std::uint32_t id,
                                                const SystemOptions& options = {});

}  // namespace norvo::printing
