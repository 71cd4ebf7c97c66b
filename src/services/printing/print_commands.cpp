#include "services/printing/print_commands.hpp"

#include <cstdio>

#include "lib/standard_streams.hpp"
#include "lib/step_log.hpp"

namespace norvo::printing {
namespace {

constexpr std::uint32_t kDefaultLogoWidth = 384;

// Four lower-case hexadecimal digits, leading zeros kept.
std::string hex4(std::uint16_t id) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id));
  return buf;
}

std::string usb_target(std::uint16_t vendor_id, std::uint16_t product_id) {
  return hex4(vendor_id) + ":" + hex4(product_id);
}

std::string network_target(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

std::string unknown_print_type(const std::string& printer_type) {
  return "Tipo desconocido: '" + printer_type + "'. Usa 'network' o 'usb'";
}

// One write for the whole line, so it cannot interleave with other output; a stopped terminal or
// a full pipe loses the line rather than holding up the print.
void warn_to_stderr(const std::string& line) {
  copy_to_stderr(line);
}

// Sends `job` to the printer of the given type; `success` words the reply for a target text.
template <class Success>
Result<std::string> route_job(const std::string& printer_type, const std::string& address,
                              std::uint16_t port, std::optional<std::uint16_t> vendor_id,
                              std::optional<std::uint16_t> product_id, const Bytes& job,
                              const PrintOptions& options, Success success) {
  if (printer_type == "usb") {
    if (!vendor_id) return err("vendor_id requerido para impresion USB");
    if (!product_id) return err("product_id requerido para impresion USB");
    auto sent = print_to_usb(*vendor_id, *product_id, job, options.usb);
    if (!sent) return std::move(sent).take_error();
    return success("USB " + usb_target(*vendor_id, *product_id));
  }
  if (printer_type == "network") {
    auto sent = print_to_network(address, port, job, options.network);
    if (!sent) return std::move(sent).take_error();
    return success(network_target(address, port));
  }
  return err(unknown_print_type(printer_type));
}

}  // namespace

Result<std::string> print_ticket(std::string printer_type, std::string address, std::uint16_t port,
                                 std::optional<std::uint16_t> vendor_id,
                                 std::optional<std::uint16_t> product_id,
                                 std::vector<TicketLine> lines, const PrintOptions& options) {
  // Encoded first, whatever the printer type.
  Bytes job = build_escpos_bytes(lines);
  return route_job(printer_type, address, port, vendor_id, product_id, job, options,
                   [](const std::string& target) { return "Ticket enviado a " + target; });
}

Result<std::string> print_raw(std::string printer_type, std::string address, std::uint16_t port,
                              std::optional<std::uint16_t> vendor_id,
                              std::optional<std::uint16_t> product_id,
                              std::vector<std::uint8_t> data, std::optional<std::string> logo_url,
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
  return route_job(printer_type, address, port, vendor_id, product_id, data, options,
                   [size](const std::string& target) {
                     return "Impreso (" + std::to_string(size) + " bytes) en " + target;
                   });
}

Result<std::string> test_printer(std::string printer_type, std::string address, std::uint16_t port,
                                 const PrintOptions& options) {
  if (printer_type == "usb") {
    auto printers = discover_usb_printers();
    if (!printers) return std::move(printers).take_error();
    if (printers->empty()) return err("No se encontraron impresoras USB conectadas");
    return std::to_string(printers->size()) + " impresora(s) USB detectada(s)";
  }
  if (printer_type == "network") {
    auto reached = test_network_printer(address, port, options.network);
    if (!reached) return std::move(reached).take_error();
    return "Impresora alcanzable en " + network_target(address, port);
  }
  return err("Tipo desconocido: '" + printer_type + "'");
}

}  // namespace norvo::printing
