/*
 * Turns a command's payload into typed printing arguments, with failures handed back as Result
 * errors. Ticket lines go through one reader for a JSON tree and another for a value read in
 * place, while a code page is looked up by name. A printer target is assembled from several
 * smaller arguments bound in turn.
 */
#include "commands/binding.hpp"

#include <string>

#include "commands/ticket_line_json.hpp"
#include "shell/json_describe.hpp"

namespace norvo::commands {
namespace kind {

Result<TicketLineList::Value> TicketLineList::from_json(const nlohmann::json& value) {
  return ticket_lines_from_json(value);
}

Result<TicketLineList::Value> TicketLineList::from_value(const shell::JsonValue& value) {
  return ticket_lines_from_value(value);
}

Result<CodePageName::Value> CodePageName::from_json(const nlohmann::json& value) {
  // Built on the first call and kept for later errors. The separator changes after the first name,
  // so tables A and B would give "one of A, B".
  static const std::string expected = [] {
    std::string text = "one of";
    const char* separator = " ";
    for (std::string_view name : printing::code_page_names()) {
      text.append(separator).append(name);
      separator = ", ";
    }
    return text;
  }();
  // Must come first: get_ref below throws if the value does not hold a string.
  if (!value.is_string()) return err(shell::invalid_type(value, expected));
  if (auto page = printing::code_page_named(value.get_ref<const std::string&>())) return *page;
  return err(shell::invalid_value(value, expected));
}

}  // namespace kind

// The first argument that fails decides the error, and the partly filled target is dropped.
Result<printing::PrinterTarget> PrinterTargetArg::bind(const Payload& payload,
                                                       std::string_view command) const {
  printing::PrinterTarget target;
  auto bound_type = type.bind(payload, command);
  if (!bound_type) return std::move(bound_type).take_error();
  target.type = std::move(bound_type).value();
  auto bound_address = address.bind(payload, command);
  if (!bound_address) return std::move(bound_address).take_error();
  target.address = std::move(bound_address).value();
  auto bound_port = port.bind(payload, command);
  if (!bound_port) return std::move(bound_port).take_error();
  target.port = *bound_port;
  // Without usb_ids both fields keep their defaults and the payload is not checked for them.
  if (usb_ids) {
    auto bound_vendor = vendor_id.bind(payload, command);
    if (!bound_vendor) return std::move(bound_vendor).take_error();
    target.vendor_id = *bound_vendor;
    auto bound_product = product_id.bind(payload, command);
    if (!bound_product) return std::move(bound_product).take_error();
    target.product_id = *bound_product;
  }
  auto bound_name = name.bind(payload, command);
  if (!bound_name) return std::move(bound_name).take_error();
  target.name = std::move(*bound_name).value_or("");
  return target;
}

}  // namespace norvo::commands
