#include "services/printing/print_commands.hpp"

#include <utility>

#include "lib/standard_streams.hpp"
#include "lib/step_log.hpp"
#include "services/printing/network.hpp"
#include "services/printing/usb_device.hpp"

namespace norvo::printing {
namespace {

constexpr std::uint32_t kDefaultLogoWidth = 384;

std::string unknown_print_type(const std::string& printer_type) {
  return "Tipo desconocido: '" + printer_type + "'. Usa 'network' o 'usb'";
}

// One write for the whole line, so it cannot interleave with other output; a stopped terminal or
// a full pipe loses the line rather than holding up the print.
void warn_to_stderr(const std::string& line) {
  copy_to_stderr(line);
}

// The USB ids of `printer`, or the text of the first one missing.
Result<std::pair<std::uint16_t, std::uint16_t>> usb_ids(const PrinterTarget& printer) {
  if (!printer.vendor_id) return err("vendor_id requerido para impresion USB");
  if (!printer.product_id) return err("product_id requerido para impresion USB");
  return std::pair{*printer.vendor_id, *printer.product_id};
}

// Sends `job` to the printer of the given type; `success` words the reply for a target text. A
// system printer's job carries `title` in its queue.
template <class Success>
Result<std::string> route_job(const PrinterTarget& printer, const Bytes& job,
                              const std::string& title, const PrintOptions& options,
                              Success success) {
  if (printer.type == "system") {
    auto sent = print_to_system(printer.name, title, job, options.system);
    if (!sent) return std::move(sent).take_error();
    if (!sent->finished) return waiting_text(printer.name, *sent, options.system);
    return success(system_target(printer.name) + " (trabajo " + std::to_string(sent->id) + ")");
  }
  if (printer.type == "usb") {
    auto ids = usb_ids(printer);
    if (!ids) return std::move(ids).take_error();
    const auto [vendor_id, product_id] = *ids;
    auto sent = print_to_usb(vendor_id, product_id, job, options.usb);
    if (!sent) return std::move(sent).take_error();
    return success("USB " + detail::ids_text(vendor_id, product_id));
  }
  if (printer.type == "network") {
    auto sent = print_to_network(printer.address, printer.port, job, options.network);
    if (!sent) return std::move(sent).take_error();
    return success(network_target(printer.address, printer.port));
  }
  return err(unknown_print_type(printer.type));
}

}  // namespace

Result<std::string> print_ticket(PrinterTarget printer, std::vector<TicketLine> lines,
                                 std::optional<CodePage> code_page, const PrintOptions& options) {
  // Encoded first, whatever the printer type.
  Bytes job = build_escpos_bytes(lines, code_page);
  return route_job(printer, job, "Norvo POS ticket", options,
                   [](const std::string& target) { return "Ticket enviado a " + target; });
}

Result<std::string> print_raw(PrinterTarget printer, std::vector<std::uint8_t> data,
                              std::optional<std::string> logo_url,
                              std::optional<std::uint32_t> logo_max_width_px,
                              const PrintOptions& options) {
  // The logo is tried before the printer type is looked at.
  if (logo_url && !logo_url->empty()) {
    auto logo = logo_to_escpos_bytes(*logo_url, logo_max_width_px.value_or(kDefaultLogoWidth),
                                     options.logo);
    if (logo) {
      data = insert_logo_after_init(std::move(data), std::move(logo).value());
    } else {
      // The text holds the page's URL: one bounded line, whatever the URL holds.
      warn_to_stderr("Warning: logo omitido: " + log_safe_text(logo.error()) + "\n");
    }
  }
  const std::size_t size = data.size();
  return route_job(printer, data, "Norvo POS print_raw", options,
                   [size](const std::string& target) {
                     return "Impreso (" + std::to_string(size) + " bytes) en " + target;
                   });
}

Result<std::string> test_printer(PrinterTarget printer, const PrintOptions& options) {
  if (printer.type == "usb") {
    auto printers = discover_usb_printers();
    if (!printers) return std::move(printers).take_error();
    if (printers->empty()) return err("No se encontraron impresoras USB conectadas");
    return std::to_string(printers->size()) + " impresora(s) USB detectada(s)";
  }
  if (printer.type == "network") {
    auto reached = test_network_printer(printer.address, printer.port, options.network);
    if (!reached) return std::move(reached).take_error();
    return "Impresora alcanzable en " + network_target(printer.address, printer.port);
  }
  if (printer.type == "system") return test_system_printer(printer.name, options.system);
  return err("Tipo desconocido: '" + printer.type + "'");
}

Result<PrinterStatus> printer_status(PrinterTarget printer, const PrintOptions& options) {
  if (printer.type == "usb") {
    auto ids = usb_ids(printer);
    if (!ids) return std::move(ids).take_error();
    return usb_printer_status(ids->first, ids->second, options.status, options.usb.stop);
  }
  if (printer.type == "network") {
    return network_printer_status(printer.address, printer.port, options.status);
  }
  if (printer.type == "system") {
    return system_printer_status(printer.name, options.system, options.status);
  }
  return err(unknown_print_type(printer.type));
}

}  // namespace norvo::printing
